// The Host and Origin checks in front of the local API. Whatever the header
// text, a Host that passes names a loopback host or the agent's own host, with
// the port the agent listens on; an Origin that passes is absent or an
// extension's.
#include <cstdint>
#include <string>

#include "agent/guard.hpp"
#include "fuzz_check.hpp"

using namespace orv;
using namespace orv::agent;

namespace {

struct Listener {
  const char* addr;
  int port;
  const char* ownHost;  // lower case, without brackets
};

constexpr Listener kListeners[] = {
    {"127.0.0.1:1081", 1081, "127.0.0.1"},
    {"localhost:12081", 12081, "localhost"},
    {"[::1]:80", 80, "::1"},
    {"0.0.0.0:1081", 1081, ""},
    {":1081", 1081, ""},
    {"Agent.Example:8080", 8080, "agent.example"},
};

std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

std::string upper(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return out;
}

// The host named by an accepted Host header and its port (80 when none is
// written), split as a client writes them: the port after the last colon
// that follows the host's brackets.
void splitAccepted(std::string_view h, std::string& host, long& port) {
  port = 80;
  const size_t close = h.rfind(']');
  const size_t colon = h.rfind(':');
  if (colon != std::string_view::npos && (close == std::string_view::npos || colon > close)) {
    const std::string_view digits = h.substr(colon + 1);
    // Any number of leading zeros; the value within the port range.
    FUZZ_CHECK(!digits.empty());
    port = 0;
    for (const char c : digits) {
      FUZZ_CHECK(c >= '0' && c <= '9');
      port = port * 10 + (c - '0');
      FUZZ_CHECK(port <= 65535);
    }
    h = h.substr(0, colon);
  }
  // A bracketed host is accepted only with both of its brackets.
  if (!h.empty() && h.front() == '[') {
    FUZZ_CHECK(h.size() >= 2 && h.back() == ']');
    h = h.substr(1, h.size() - 2);
  }
  host = lower(h);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const Listener& l = kListeners[data[0] % std::size(kListeners)];
  const std::string_view header = fuzz::asText(data + 1, size - 1);

  const bool hostOk = allowedHost(header, l.addr, l.port);
  if (hostOk && !header.empty()) {
    std::string host;
    long port = 0;
    splitAccepted(header, host, port);
    FUZZ_CHECK(port == l.port);
    FUZZ_CHECK(host == "127.0.0.1" || host == "localhost" || host == "::1" || (*l.ownHost && host == l.ownHost));
  }
  // Letter case never matters.
  FUZZ_CHECK(allowedHost(upper(header), l.addr, l.port) == hostOk);
  FUZZ_CHECK(allowedHost(lower(header), l.addr, l.port) == hostOk);

  if (allowedOrigin(header)) {
    FUZZ_CHECK(header.empty() || header.rfind("moz-extension://", 0) == 0);
  }
  FUZZ_CHECK(!allowedOrigin("null"));
  return 0;
}
