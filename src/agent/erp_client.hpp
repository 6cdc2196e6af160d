#pragma once
// The ERP service's side of /connect: an order's tunnel parameters, asked
// for with the user's token.
#include <chrono>
#include <string_view>

#include "agent/connect_request.hpp"
#include "agent/hysteria_conf.hpp"
#include "common/error.hpp"

namespace orv::agent {

// GET {erp}/api/cloud-service/hysteria[?order_no=...] with the bearer token,
// 30 seconds overall.
Result<HysteriaParams> fetchHysteria(const ConnectReq& req);
Result<HysteriaParams> fetchHysteria(const ConnectReq& req, std::chrono::milliseconds timeout);

// Decodes an ERP reply body (status 200) into the order's parameters; a
// reply without a usable server, port and password is "not ready".
Result<HysteriaParams> parseHysteriaReply(std::string_view body);

}  // namespace orv::agent
