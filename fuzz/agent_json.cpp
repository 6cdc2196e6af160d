// The JSON bodies the agent reads from outside: POST /connect, the account
// create/update and open bodies, and the ERP service's reply. Whatever one
// of them decodes to, the same values written out as JSON decode back
// unchanged; a usable ERP reply renders a tunnel configuration in which no
// value can start a line of its own.
#include <cstdint>
#include <string>

#include "agent/erp_client.hpp"
#include "agent/hysteria_conf.hpp"
#include "agent/social/runner.hpp"
#include "agent/social/store.hpp"
#include "common/json.hpp"
#include "common/text.hpp"
#include "fuzz_check.hpp"

using namespace orv;
using namespace orv::agent;

namespace {

void checkConnect(std::string_view in) {
  auto r = decodeConnectReq(in);
  if (!r) return;
  const json::Value out{{"erp", r->ERP}, {"token", r->Token}, {"order_no", r->OrderNo}};
  auto again = decodeConnectReq(json::dump(out));
  FUZZ_CHECK(again.ok());
  FUZZ_CHECK(again->ERP == r->ERP && again->Token == r->Token && again->OrderNo == r->OrderNo);
}

void checkOpen(std::string_view in) {
  auto r = social::decodeOpenReq(in);
  if (!r) return;
  auto again = social::decodeOpenReq(json::dump(json::Value{{"erp", r->erp}, {"token", r->token}}));
  FUZZ_CHECK(again.ok() && again->erp == r->erp && again->token == r->token);
}

void checkAccountInput(std::string_view in) {
  auto r = social::decodeAccountInput(in);
  if (!r) return;
  const social::SocialAccount& a = r->values;
  json::Value out{{"platform", a.platform}, {"displayName", a.displayName}, {"loginName", a.loginName},
                  {"defaultUrl", a.defaultUrl}, {"cloudOrderNo", a.cloudOrderNo}, {"serviceName", a.serviceName},
                  {"timezone", a.timezone}, {"owner", a.owner}, {"note", a.note}};
  out["languages"] = a.languages ? json::Value(*a.languages) : json::Value(nullptr);
  auto again = social::decodeAccountInput(json::dump(out));
  FUZZ_CHECK(again.ok());
  const social::SocialAccount& b = again->values;
  FUZZ_CHECK(b.platform == a.platform && b.displayName == a.displayName && b.loginName == a.loginName &&
             b.defaultUrl == a.defaultUrl && b.cloudOrderNo == a.cloudOrderNo && b.serviceName == a.serviceName &&
             b.timezone == a.timezone && b.languages == a.languages && b.owner == a.owner && b.note == a.note);

  // Stored fields are trimmed; applying twice changes nothing more.
  social::SocialAccount acc;
  r->applyTo(acc);
  FUZZ_CHECK(acc.platform == trimSpace(acc.platform) && acc.note == trimSpace(acc.note));
  social::SocialAccountInput trimmed = *r;
  trimmed.values.platform = acc.platform;
  trimmed.values.note = acc.note;
  social::SocialAccount acc2;
  trimmed.applyTo(acc2);
  FUZZ_CHECK(acc2.platform == acc.platform && acc2.note == acc.note);
}

void checkHysteria(std::string_view in) {
  auto r = parseHysteriaReply(in);
  if (!r) return;
  FUZZ_CHECK(!r->Host.empty() && r->Port != 0 && !r->Auth.empty());
  const std::string conf = renderHysteriaConf(*r, "127.0.0.1:12080");
  // The template's eleven lines and no more: no value breaks a line, and no
  // byte YAML reads as a line end or a control character is left raw.
  size_t lines = 0;
  for (size_t i = 0; i < conf.size(); ++i) {
    const unsigned char c = static_cast<unsigned char>(conf[i]);
    if (c == '\n') {
      ++lines;
      continue;
    }
    FUZZ_CHECK(c >= 0x20 && c != 0x7F);
    FUZZ_CHECK(!(c == 0xC2 && i + 1 < conf.size() && conf[i + 1] == '\x85'));
    FUZZ_CHECK(!(c == 0xE2 && i + 2 < conf.size() && conf[i + 1] == '\x80' &&
                 (conf[i + 2] == '\xA8' || conf[i + 2] == '\xA9')));
  }
  FUZZ_CHECK(lines == 11);
  FUZZ_CHECK(conf.rfind("server: " + r->Host + ":" + std::to_string(r->Port) + "\n", 0) == 0);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view in = fuzz::asText(data, size);
  checkConnect(in);
  checkOpen(in);
  checkAccountInput(in);
  checkHysteria(in);
  return 0;
}
