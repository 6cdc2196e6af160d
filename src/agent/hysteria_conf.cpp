#include "agent/hysteria_conf.hpp"

#include <fmt/format.h>

#include "common/http_client.hpp"
#include "common/json.hpp"
#include "common/text.hpp"
#include "platform/fs.hpp"

namespace orv::agent {
namespace {

// A host is written unquoted after "server: ", so it must not carry blanks
// or control characters that could end the scalar or the line.
bool hostIsPlain(std::string_view host) {
  for (const unsigned char c : host) {
    if (c <= 0x20 || c == 0x7F) return false;
  }
  // Unicode line and paragraph separators and NEL end lines in YAML 1.1.
  return host.find("\xE2\x80\xA8") == std::string_view::npos && host.find("\xE2\x80\xA9") == std::string_view::npos &&
         host.find("\xC2\x85") == std::string_view::npos;
}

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

Result<ConnectReq> decodeConnectReq(std::string_view body) {
  auto v = json::parseFirst(body);
  if (!v) return v.error();
  if (Error e = json::expectObject(*v, "connectReq")) return e;
  ConnectReq out;
  if (Error e = json::readField(*v, "erp", out.ERP)) return e;
  if (Error e = json::readField(*v, "token", out.Token)) return e;
  if (Error e = json::readField(*v, "order_no", out.OrderNo)) return e;
  return out;
}

Result<HysteriaParams> parseHysteriaReply(std::string_view body) {
  auto doc = json::parseFirst(body);
  if (!doc) return Error::wrap("parse hysteria params response", doc.error());
  HysteriaParams p;
  bool havePayload = false;
  std::string status;
  Error err = json::expectObject(*doc, "hysteriaResponse");
  const json::Value* data = json::findMember(*doc, "data");
  if (!err && data != nullptr && !data->is_null()) {
    err = json::expectObject(*data, "data");
    if (!err) err = json::readField(*data, "status", status);
    const json::Value* hy = json::findMember(*data, "hysteria");
    if (!err && hy != nullptr && !hy->is_null()) {
      err = readParams(*hy, p);
      havePayload = true;
    }
  }
  if (err) return Error::wrap("parse hysteria params response", err);
  if (havePayload && !p.Host.empty() && p.Port != 0 && !p.Auth.empty() && hostIsPlain(p.Host)) return p;
  return Error::make(fmt::format("hysteria params not ready (status={})", status));
}

Result<HysteriaParams> fetchHysteria(const ConnectReq& req) { return fetchHysteria(req, std::chrono::seconds(30)); }

Result<HysteriaParams> fetchHysteria(const ConnectReq& req, std::chrono::milliseconds timeout) {
  http::Request r;
  r.url = req.ERP + "/api/cloud-service/hysteria";
  if (!req.OrderNo.empty()) r.url += "?order_no=" + urlQueryEscape(req.OrderNo);
  r.headers = {{"Accept", "application/json"}, {"Authorization", "Bearer " + req.Token}};
  r.timeout = timeout;
  r.maxBody = http::kMaxDocumentSize;
  auto resp = http::send(r);
  if (!resp) return Error::wrap("hysteria params request", resp.error());
  if (resp->tooLarge) return Error::wrap("hysteria params response", resp->bodyError);
  // A body cut short by a read error still counts with what arrived.
  if (resp->status != 200) {
    return Error::make(fmt::format("hysteria params HTTP {}: {}", resp->status, truncate(resp->body, 200)));
  }
  return parseHysteriaReply(resp->body);
}

std::string yamlQuote(std::string_view s) {
  std::string out = "\"";
  for (size_t i = 0; i < s.size(); ++i) {
    const unsigned char c = static_cast<unsigned char>(s[i]);
    switch (c) {
      case '\\': out += "\\\\"; continue;
      case '"': out += "\\\""; continue;
      case '\n': out += "\\n"; continue;
      case '\r': out += "\\r"; continue;
      case '\t': out += "\\t"; continue;
      default: break;
    }
    if (c < 0x20 || c == 0x7F) {
      out += fmt::format("\\x{:02X}", c);
    } else if (c == 0xC2 && i + 1 < s.size() && static_cast<unsigned char>(s[i + 1]) == 0x85) {
      out += "\\N";
      ++i;
    } else if (c == 0xE2 && i + 2 < s.size() && s[i + 1] == '\x80' && (s[i + 2] == '\xA8' || s[i + 2] == '\xA9')) {
      out += s[i + 2] == '\xA8' ? "\\L" : "\\P";
      i += 2;
    } else {
      out.push_back(static_cast<char>(c));
    }
  }
  out += '"';
  return out;
}

std::string renderHysteriaConf(const HysteriaParams& p, const std::string& socksAddr) {
  const std::string& sni = p.SNI.empty() ? p.Host : p.SNI;
  return fmt::format(
      "server: {}:{}\nauth: {}\ntls:\n  sni: {}\n  insecure: {}\nobfs:\n  type: salamander\n  salamander:\n"
      "    password: {}\nsocks5:\n  listen: {}\n",
      p.Host, p.Port, yamlQuote(p.Auth), yamlQuote(sni), p.Insecure ? "true" : "false", yamlQuote(p.Obfs),
      socksAddr);
}

Error writeHysteriaConf(const HysteriaParams& p, const std::string& socksAddr, const std::string& path) {
  // The file holds the order's tunnel secret: owner read and write only.
  return platform::writeFile(path, renderHysteriaConf(p, socksAddr), 0600);
}

std::string truncate(std::string_view s, size_t n) { return truncateBytes(s, n); }

}  // namespace orv::agent
