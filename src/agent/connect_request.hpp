#pragma once
// The body of POST /connect: which ERP service to ask for which order's
// tunnel, with the user's token.
#include <string>
#include <string_view>

#include "common/error.hpp"

namespace orv::agent {

// {"erp", "token", "order_no"}
struct ConnectReq {
  std::string ERP;      // "erp": base URL of the ERP service; required
  std::string Token;    // "token": the user's ERP bearer token; required
  std::string OrderNo;  // "order_no": cloud-service order number; optional
};

// Reads one JSON value from `body` leniently (letter case of member names
// ignored, unknown members ignored, what follows the first value not read).
// The JSON literal null decodes to an empty request without error.
Result<ConnectReq> decodeConnectReq(std::string_view body);

}  // namespace orv::agent
