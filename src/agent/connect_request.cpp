/*
 * Decodes the /connect body into a ConnectReq, stopping at the first member that fails to read;
 * whether the required ones are filled is not checked here.
 */
#include "agent/connect_request.hpp"

#include "common/json.hpp"

namespace orv::agent {

Result<ConnectReq> decodeConnectReq(std::string_view body) {
  auto v = json::parseObject(body, "connectReq");
  if (!v) return v.error();
  ConnectReq out;
  if (Error e = json::readField(*v, "erp", out.ERP)) return e;
  if (Error e = json::readField(*v, "token", out.Token)) return e;
  if (Error e = json::readField(*v, "order_no", out.OrderNo)) return e;
  return out;
}

}  // namespace orv::agent
