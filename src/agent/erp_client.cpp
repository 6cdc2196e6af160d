/*
 * Asks the ERP service for an order's tunnel parameters and passes them on only when they are
 * complete enough to use. fetchHysteria builds the request from a ConnectReq, turns away transport
 * errors, oversized bodies and statuses other than 200, and gives the body to parseHysteriaReply.
 * That function reads data.hysteria, and data.status for its error text.
 */
#include "agent/erp_client.hpp"

#include <fmt/format.h>

#include "common/http_client.hpp"
#include "common/json.hpp"
#include "common/text.hpp"

namespace orv::agent {
namespace {

Error readParams(const json::Value& obj, HysteriaParams& p) {
  if (Error e = json::expectObject(obj, "hysteriaParams")) return e;
  if (Error e = json::readField(obj, "host", p.Host)) return e;
  if (Error e = json::readField(obj, "port", p.Port)) return e;
  if (Error e = json::readField(obj, "auth", p.Auth)) return e;
  if (Error e = json::readField(obj, "obfs", p.Obfs)) return e;
  if (Error e = json::readField(obj, "sni", p.SNI)) return e;
  return json::readField(obj, "insecure", p.Insecure);
}

}  // namespace

Result<HysteriaParams> parseHysteriaReply(std::string_view body) {
  auto doc = json::parseObject(body, "hysteriaResponse");
  if (!doc) return Error::wrap("parse hysteria params response", doc.error());
  HysteriaParams p;
  bool havePayload = false;
  std::string status;
  Error err;
  const json::Value* data = json::findMember(*doc, "data");
  // Missing or null data is no parse error; it ends as "not ready" with an empty status.
  if (data != nullptr && !data->is_null()) {
    err = json::expectObject(*data, "data");
    if (!err) err = json::readField(*data, "status", status);
    const json::Value* hy = json::findMember(*data, "hysteria");
    if (!err && hy != nullptr && !hy->is_null()) {
      err = readParams(*hy, p);
      havePayload = true;
    }
  }
  if (err) return Error::wrap("parse hysteria params response", err);
  // An unusable host, port 0 or an empty password counts as not ready, like an absent payload. For
  // {"data":{"status":"pending"}} the error reads "hysteria params not ready (status=pending)".
  if (havePayload && !p.Host.empty() && p.Port != 0 && !p.Auth.empty() && hostIsPlain(p.Host)) return p;
  return Error::make(fmt::format("hysteria params not ready (status={})", status));
}

Result<HysteriaParams> fetchHysteria(const ConnectReq& req) { return fetchHysteria(req, std::chrono::seconds(30)); }

Result<HysteriaParams> fetchHysteria(const ConnectReq& req, std::chrono::milliseconds timeout) {
  http::Request r;
  r.url = req.ERP + "/api/cloud-service/hysteria";
  // Escaped because the number comes from the request body: a plain "7&x=1" would add a second
  // query parameter.
  if (!req.OrderNo.empty()) r.url += "?order_no=" + urlQueryEscape(req.OrderNo);
  r.headers = {{"Accept", "application/json"}, {"Authorization", "Bearer " + req.Token}};
  r.timeout = timeout;
  r.maxBody = http::kMaxDocumentSize;
  auto resp = http::send(r);
  if (!resp) return Error::wrap("hysteria params request", resp.error());
  // Tested before the status and the parser, so an oversized body is reported as such and not as
  // broken JSON.
  if (resp->tooLarge) return Error::wrap("hysteria params response", resp->bodyError);
  // A body cut short by a read error still counts with what arrived.
  if (resp->status != 200) {
    // Quotes at most 200 bytes, so a long error page does not fill the message.
    return Error::make(fmt::format("hysteria params HTTP {}: {}", resp->status, truncateBytes(resp->body, 200)));
  }
  return parseHysteriaReply(resp->body);
}

}  // namespace orv::agent
