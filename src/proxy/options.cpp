#include "proxy/options.hpp"

#include <fmt/format.h>

#include <charconv>
#include <cmath>
#include <cstdio>
#include <utility>

#include "common/log.hpp"
#include "common/text.hpp"
#include "platform/cmdline.hpp"
#include "platform/env.hpp"
#include "proxy/server.hpp"

namespace orv::proxy {

namespace {

// The one-byte length fields of RFC 1929.
constexpr size_t kMaxCredentialBytes = 255;

struct OptionHelp {
  const char* name;
  const char* help;
  const char* def;
  const char* type = "string";  // as the usage listing names the value
};

constexpr OptionHelp kOptions[] = {
    {"mode", "server | client", "server"},
    {"listen", "listen address (server default :1080, client default 127.0.0.1:1080)", ""},
    {"user", "username (server: required credential; client: upstream credential)", ""},
    {"pass", "password", ""},
    {"upstream", "client mode: upstream authenticated SOCKS5 host:port (the VPS server)", ""},
    {"dial-timeout",
     "server mode: time allowed for reaching one target, name lookup and every address included", "30s",
     "duration"},
    {"attempts-per-dial", "server mode: connection attempts one target may have pending at once (fast fallback)",
     "2", "int"},
    {"attempts-in-flight",
     "server mode: connection attempts pending across the relay above which each target gets one at a time", "1024",
     "int"},
    {"handshakes-per-source",
     "handshakes one client address may hold before authenticating; its further connections are closed", "256",
     "int"},
};

// The largest count an option takes.
constexpr size_t kLargestCount = 1'000'000;

// The longest -dial-timeout taken.
constexpr std::chrono::hours kLongestDuration{24};

void printErr(const std::string& text) {
  std::fwrite(text.data(), 1, text.size(), stderr);
  std::fflush(stderr);
}

}  // namespace

// Adds up number-and-unit pairs in whatever order they come: "1m30s" gives 60000 + 30 * 1000 =
// 90000 ms.
std::optional<std::chrono::milliseconds> parseDurationOption(std::string_view text) {
  if (text.empty()) return std::nullopt;
  double ms = 0;
  const char* p = text.data();
  const char* end = text.data() + text.size();
  while (p != end) {
    // Digits with an optional fraction; no sign, exponent or "inf".
    if (!((*p >= '0' && *p <= '9') || *p == '.')) return std::nullopt;
    double number = 0;
    // The fixed format stops at an exponent, so "1e3s" reads 1 and then fails on the unit "e".
    const auto [after, ec] = std::from_chars(p, end, number, std::chars_format::fixed);
    if (ec != std::errc() || !std::isfinite(number)) return std::nullopt;
    p = after;
    const char* unitStart = p;
    while (p != end && *p >= 'a' && *p <= 'z') ++p;
    // Taking the whole run of letters keeps "ms" from being read as minutes. A bare number has an
    // empty unit and is refused.
    const std::string_view unit(unitStart, static_cast<size_t>(p - unitStart));
    double perUnit = 0;
    if (unit == "ms") {
      perUnit = 1;
    } else if (unit == "s") {
      perUnit = 1000;
    } else if (unit == "m") {
      perUnit = 60'000;
    } else if (unit == "h") {
      perUnit = 3'600'000;
    } else {
      return std::nullopt;
    }
    ms += number * perUnit;
  }
  // Checked while still a double, so the cast below cannot overflow. The cast drops fractions:
  // "1.5ms" becomes 1 ms.
  if (ms < 1 || ms > std::chrono::duration<double, std::milli>(kLongestDuration).count()) return std::nullopt;
  return std::chrono::milliseconds(static_cast<int64_t>(ms));
}

std::optional<size_t> parseCountOption(std::string_view text) {
  if (text.empty() || text.size() > 7) return std::nullopt;
  size_t n = 0;
  for (const char ch : text) {
    if (ch < '0' || ch > '9') return std::nullopt;
    n = n * 10 + static_cast<size_t>(ch - '0');
  }
  if (n < 1 || n > kLargestCount) return std::nullopt;
  return n;
}

std::string usageText(const std::string& program) {
  std::string out = fmt::format("Usage of {}:\n", program);
  for (const auto& o : kOptions) {
    out += fmt::format("  -{} {}\n    \t{}", o.name, o.type, o.help);
    const bool text = std::string_view(o.type) == "string";
    if (*o.def != '\0') out += fmt::format(" (default {})", text ? goQuote(o.def) : std::string(o.def));
    out += "\n";
  }
  out += "Environment:\n  ORV_PROXY_PASS\n    \tthe password when -pass is not given (keeps it out of the process list)\n";
  return out;
}

Result<ParsedOptions> parseOptions(const std::vector<std::string>& argv, const std::string& envPass) {
  std::vector<platform::OptionSpec> specs;
  for (const auto& o : kOptions) specs.push_back({o.name, true});
  const auto parsed = platform::parseCommandLine(argv, specs);
  if (!parsed) return parsed.error();
  const platform::ParsedCommandLine& cl = *parsed;
  ParsedOptions out;
  if (cl.help) {
    out.help = true;
    return out;
  }
  auto take = [&](const char* name, std::string& field) {
    if (auto it = cl.values.find(name); it != cl.values.end()) field = it->second;
  };
  take("mode", out.options.mode);
  take("listen", out.options.listen);
  take("user", out.options.user);
  take("upstream", out.options.upstream);
  if (cl.values.count("pass") != 0) {
    out.options.pass = cl.values.at("pass");
  } else {
    out.options.pass = envPass;
  }
  if (auto it = cl.values.find("dial-timeout"); it != cl.values.end()) {
    const auto d = parseDurationOption(it->second);
    if (!d) {
      return Error::make(fmt::format("invalid value {} for flag -dial-timeout: want a duration from 1ms to 24h, "
                                     "such as 30s or 1500ms",
                                     goQuote(it->second)));
    }
    out.options.dialTimeout = *d;
  }
  for (auto [name, field] : {std::pair{"attempts-per-dial", &out.options.attemptsPerDial},
                             std::pair{"attempts-in-flight", &out.options.attemptsInFlight},
                             std::pair{"handshakes-per-source", &out.options.handshakesPerSource}}) {
    const auto it = cl.values.find(name);
    if (it == cl.values.end()) continue;
    const auto n = parseCountOption(it->second);
    if (!n) {
      return Error::make(fmt::format("invalid value {} for flag -{}: want a whole number from 1 to {}",
                                     goQuote(it->second), name, kLargestCount));
    }
    *field = *n;
  }
  if (out.options.user.size() > kMaxCredentialBytes) {
    return Error::make(fmt::format("invalid value for flag -user: longer than {} bytes", kMaxCredentialBytes));
  }
  if (out.options.pass.size() > kMaxCredentialBytes) {
    return Error::make(fmt::format("invalid value for flag -pass (or ORV_PROXY_PASS): longer than {} bytes",
                                   kMaxCredentialBytes));
  }
  return out;
}

int proxyMain(const std::vector<std::string>& argv, Resolver::Ops resolver) {
  const std::string program = argv.empty() ? "orv-proxy" : argv[0];
  const auto parsed = parseOptions(argv, platform::getEnv("ORV_PROXY_PASS"));
  if (!parsed) {
    printErr(parsed.error().message() + "\n" + usageText(program));
    return 2;
  }
  if (parsed->help) {
    printErr(usageText(program));
    return 0;
  }
  const auto& o = parsed->options;
  ProxySettings s;
  s.user = o.user;
  s.pass = o.pass;
  s.handshakesPerSource = o.handshakesPerSource;
  if (o.mode == "client") {
    if (o.upstream.empty()) {
      logf("client mode requires -upstream host:port");
      return 1;
    }
    s.mode = ProxyMode::client;
    s.listen = o.listen.empty() ? "127.0.0.1:1080" : o.listen;
    s.upstream = o.upstream;
    return runProxy(std::move(s));
  }
  if (o.mode == "server") {
    s.mode = ProxyMode::server;
    s.listen = o.listen.empty() ? ":1080" : o.listen;
    s.dialTimeout = o.dialTimeout;
    s.attemptsPerDial = o.attemptsPerDial;
    s.attemptsInFlight = o.attemptsInFlight;
    s.resolver = std::move(resolver);
    return runProxy(std::move(s));
  }
  logf("unknown -mode {} (want server|client)", goQuote(o.mode));
  return 1;
}

}  // namespace orv::proxy
