#include "proxy/options.hpp"

#include <fmt/format.h>

#include <cstdio>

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
};

constexpr OptionHelp kOptions[] = {
    {"mode", "server | client", "server"},
    {"listen", "listen address (server default :1080, client default 127.0.0.1:1080)", ""},
    {"user", "username (server: required credential; client: upstream credential)", ""},
    {"pass", "password", ""},
    {"upstream", "client mode: upstream authenticated SOCKS5 host:port (the VPS server)", ""},
};

void printErr(const std::string& text) {
  std::fwrite(text.data(), 1, text.size(), stderr);
  std::fflush(stderr);
}

}  // namespace

std::string usageText(const std::string& program) {
  std::string out = fmt::format("Usage of {}:\n", program);
  for (const auto& o : kOptions) {
    out += fmt::format("  -{} string\n    \t{}", o.name, o.help);
    if (*o.def != '\0') out += fmt::format(" (default {})", goQuote(o.def));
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
  if (out.options.user.size() > kMaxCredentialBytes) {
    return Error::make(fmt::format("invalid value for flag -user: longer than {} bytes", kMaxCredentialBytes));
  }
  if (out.options.pass.size() > kMaxCredentialBytes) {
    return Error::make(fmt::format("invalid value for flag -pass (or ORV_PROXY_PASS): longer than {} bytes",
                                   kMaxCredentialBytes));
  }
  return out;
}

int proxyMain(const std::vector<std::string>& argv) {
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
  if (o.mode == "client") {
    if (o.upstream.empty()) {
      logf("client mode requires -upstream host:port");
      return 1;
    }
    return runClient(o.listen.empty() ? "127.0.0.1:1080" : o.listen, o.upstream, o.user, o.pass);
  }
  if (o.mode == "server") {
    return runServer(o.listen.empty() ? ":1080" : o.listen, o.user, o.pass);
  }
  logf("unknown -mode {} (want server|client)", goQuote(o.mode));
  return 1;
}

}  // namespace orv::proxy
