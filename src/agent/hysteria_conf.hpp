#pragma once
// An order's tunnel parameters from the ERP service, and the Hysteria client
// configuration written from them.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "common/error.hpp"

namespace orv::agent {

// The body of POST /connect {"erp", "token", "order_no"}.
struct ConnectReq {
  std::string ERP;      // "erp": base URL of the ERP service; required
  std::string Token;    // "token": the user's ERP bearer token; required
  std::string OrderNo;  // "order_no": cloud-service order number; optional
};

// Reads one JSON value from `body` leniently (letter case of member names
// ignored, unknown members ignored, what follows the first value not read).
// The JSON literal null decodes to an empty request without error.
Result<ConnectReq> decodeConnectReq(std::string_view body);

struct HysteriaParams {
  std::string Host;
  int64_t Port = 0;
  std::string Auth;
  std::string Obfs;
  std::string SNI;
  bool Insecure = false;
};

// GET {erp}/api/cloud-service/hysteria[?order_no=...] with the bearer token,
// 30 seconds overall.
Result<HysteriaParams> fetchHysteria(const ConnectReq& req);
Result<HysteriaParams> fetchHysteria(const ConnectReq& req, std::chrono::milliseconds timeout);

// Decodes an ERP reply body (status 200) into the order's parameters.
Result<HysteriaParams> parseHysteriaReply(std::string_view body);

// The hysteria.yaml text for `p` with the SOCKS5 listener at `socksAddr`.
std::string renderHysteriaConf(const HysteriaParams& p, const std::string& socksAddr);

// Writes renderHysteriaConf to `path` (created or replaced, mode 0600).
Error writeHysteriaConf(const HysteriaParams& p, const std::string& socksAddr, const std::string& path);

// A YAML double-quoted scalar. Control characters and the YAML line
// separators are written as escapes, so a value can never start a new line
// or key of the file.
std::string yamlQuote(std::string_view s);

// The first n bytes of s (s itself when shorter); a multi-byte character may
// be cut.
std::string truncate(std::string_view s, size_t n);

}  // namespace orv::agent
