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
  return s;
}

Settings loadSettings() {
  return settingsFrom([](std::string_view name) { return platform::getEnv(name); }, platform::executablePath());
}

}  // namespace orv::agent
