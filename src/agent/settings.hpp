#pragma once
// The agent's process-wide settings, fixed at start-up from its environment.
#include <functional>
#include <string>
#include <string_view>

namespace orv::agent {

inline constexpr const char* kDefaultListenAddr = "127.0.0.1:1081";
inline constexpr const char* kDefaultSocksAddr = "127.0.0.1:1080";

// The tunnel program's file name: "hysteria" with the system's program suffix.
std::string tunnelProgramName();

struct Settings {
  std::string authToken;   // ORV_AGENT_AUTH; empty disables the token check
  std::string listenAddr;  // ORV_AGENT_LISTEN or "127.0.0.1:1081"
  std::string socksAddr;   // ORV_AGENT_SOCKS or "127.0.0.1:1080"
  std::string hysteria;    // ORV_AGENT_HYSTERIA or exeDir/"hysteria" + exe suffix
  std::string dataDir;     // ORV_AGENT_DATA or exeDir
  std::string hyConfPath;  // ORV_AGENT_HYCONF or parent(exeDir)/"hysteria.yaml"
  std::string exePath;     // the running executable; empty when unknown
  std::string exeDir;      // its folder, "." when unknown
  std::string staticHyConfPath;  // ORV_AGENT_STATIC_HYCONF; set: /connect runs this file as it is
  bool isChild = false;    // ORV_AGENT_CHILD exactly "1"
};

// Reads the environment contract (an empty variable counts as unset).
Settings loadSettings();

// The same from a variable lookup and the executable's path (empty when
// unknown).
Settings settingsFrom(const std::function<std::string(std::string_view)>& getenv, const std::string& exePath);

}  // namespace orv::agent
