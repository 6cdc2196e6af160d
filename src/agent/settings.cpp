#include "agent/settings.hpp"

#include "platform/env.hpp"
#include "platform/paths.hpp"

namespace orv::agent {

std::string tunnelProgramName() { return "hysteria" + std::string(platform::kExeSuffix); }

Settings settingsFrom(const std::function<std::string(std::string_view)>& getenv, const std::string& exePath) {
  const auto orDefault = [&](std::string_view name, std::string fallback) {
    std::string v = getenv(name);
    return v.empty() ? fallback : v;
  };
  Settings s;
  s.authToken = getenv("ORV_AGENT_AUTH");
  s.listenAddr = orDefault("ORV_AGENT_LISTEN", kDefaultListenAddr);
  s.socksAddr = orDefault("ORV_AGENT_SOCKS", kDefaultSocksAddr);
  s.exePath = exePath;
  // Without a known executable path the defaults become names relative to
  // the working folder.
  const std::string dir = exePath.empty() ? std::string(".") : platform::parentPath(exePath);
  s.exeDir = dir;
  const std::string tunnelName = tunnelProgramName();
  s.hysteria = orDefault("ORV_AGENT_HYSTERIA", exePath.empty() ? tunnelName : platform::joinPath(dir, tunnelName));
  s.dataDir = orDefault("ORV_AGENT_DATA", s.exeDir);
  s.hyConfPath = orDefault("ORV_AGENT_HYCONF", exePath.empty() ? std::string("hysteria.yaml")
                                                               : platform::joinPath(platform::parentPath(dir), "hysteria.yaml"));
  s.staticHyConfPath = getenv("ORV_AGENT_STATIC_HYCONF");
  s.isChild = getenv("ORV_AGENT_CHILD") == "1";
  s.updatesStale = getenv("ORV_AGENT_UPDATES_STALE") == "1";
  s.exitPinning = getenv("ORV_AGENT_EXIT_PIN") != "0";
  if (auto every = parseInterval(getenv("ORV_AGENT_EXIT_CHECK_INTERVAL"))) s.exitCheckInterval = *every;
  return s;
}

std::vector<std::pair<std::string, std::string>> exitSettingsEnv(const Settings& s) {
  return {{"ORV_AGENT_EXIT_PIN", s.exitPinning ? "1" : "0"},
          {"ORV_AGENT_EXIT_CHECK_INTERVAL", std::to_string(s.exitCheckInterval.count()) + "ms"}};
}

std::optional<std::chrono::milliseconds> parseInterval(std::string_view text) {
  size_t digits = 0;
  while (digits < text.size() && text[digits] >= '0' && text[digits] <= '9') ++digits;
  // Nine digits at most keep the arithmetic in range: 999999999 minutes is about 6e13 ms, well
  // within long long.
  if (digits == 0 || digits > 9) return std::nullopt;
  long long n = 0;
  for (size_t i = 0; i < digits; ++i) n = n * 10 + (text[i] - '0');
  const std::string_view unit = text.substr(digits);
  long long ms = 0;
  // The rest of the text must be exactly a known unit: "90" gives 90000 ms, while "5 m" and "5min"
  // are refused.
  if (unit.empty() || unit == "s") {
    ms = n * 1000;
  } else if (unit == "ms") {
    ms = n;
  } else if (unit == "m") {
    ms = n * 60 * 1000;
  } else {
    return std::nullopt;
  }
  if (ms == 0) return std::nullopt;
  return std::chrono::milliseconds(ms);
}

Settings loadSettings() {
  return settingsFrom([](std::string_view name) { return platform::getEnv(name); }, platform::executablePath());
}

}  // namespace orv::agent
