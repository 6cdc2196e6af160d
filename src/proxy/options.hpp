#pragma once
// orv-proxy's command line and start.
#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.hpp"
#include "proxy/resolver.hpp"
#include "proxy/source_limit.hpp"
#include "proxy/tcp.hpp"

namespace orv::proxy {

struct ProxyOptions {
  std::string mode = "server";
  std::string listen;
  std::string user;
  std::string pass;
  std::string upstream;
  // Server mode: time allowed for reaching one target, lookup included.
  std::chrono::milliseconds dialTimeout = kTargetDialTimeout;
  // Server mode: connection attempts pending for one target, and across the
  // relay before each target gets one at a time.
  size_t attemptsPerDial = kAttemptsPerDial;
  size_t attemptsInFlight = kAttemptsInFlight;
  // Handshakes one client address may hold before authenticating.
  size_t handshakesPerSource = kHandshakesPerSource;
};

// A count as the command line writes it: decimal digits, 1 to 1,000,000.
std::optional<size_t> parseCountOption(std::string_view text);

// A duration as the command line writes it: numbers with units ("30s",
// "1.5s", "500ms", "2m", "1m30s"; units ms, s, m, h). Nothing for text that
// is not one, or for a duration below 1 ms or above a day.
std::optional<std::chrono::milliseconds> parseDurationOption(std::string_view text);

// The usage listing: every option with its help text and default.
std::string usageText(const std::string& program);

struct ParsedOptions {
  ProxyOptions options;
  bool help = false;  // usage asked for: exit 0
};

// Parses argv (argv[0] is the program). `envPass` is ORV_PROXY_PASS: the
// password when -pass is not given, so it need not show in the process list.
// User name and password longer than 255 bytes are refused (RFC 1929 length
// bytes). An error means a malformed command line: print it with the usage,
// exit 2.
Result<ParsedOptions> parseOptions(const std::vector<std::string>& argv, const std::string& envPass);

// The whole program: exit status 0 (help), 1 (fatal start condition) or 2
// (malformed command line); otherwise it serves until ended from outside.
// `resolver` is what server mode's name resolution asks (the built-in DNS
// servers and the system's resolver unless a test program replaces them).
int proxyMain(const std::vector<std::string>& argv, Resolver::Ops resolver = {});

}  // namespace orv::proxy
