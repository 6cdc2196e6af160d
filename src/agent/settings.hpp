#pragma once
// The agent's process-wide settings, fixed at start-up from its environment.
#include <chrono>
#include <functional>
#include <string>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

namespace orv::agent {

inline constexpr const char* kDefaultListenAddr = "127.0.0.1:1081";
inline constexpr const char* kDefaultSocksAddr = "127.0.0.1:1080";
inline constexpr std::chrono::milliseconds kDefaultExitCheckInterval{5 * 60 * 1000};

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
  bool updatesStale = false;  // ORV_AGENT_UPDATES_STALE "1": the launcher found a signed update document expired
  // ORV_AGENT_EXIT_PIN "0" turns it off: the first exit seen for an order is
  // kept, and a tunnel whose exit moves away from it is stopped.
  bool exitPinning = true;
  // ORV_AGENT_EXIT_CHECK_INTERVAL ("5m", "30s", "500ms"; a bare number is
  // seconds): how often a running tunnel's exit is looked at again.
  std::chrono::milliseconds exitCheckInterval = kDefaultExitCheckInterval;
};

// The exit settings as environment entries, for child agents (which start
// from an environment without ORV_AGENT_ variables).
std::vector<std::pair<std::string, std::string>> exitSettingsEnv(const Settings& s);

// "5m", "30s", "500ms" or a bare number of seconds; none for anything else
// or zero.
std::optional<std::chrono::milliseconds> parseInterval(std::string_view text);

// Reads the environment contract (an empty variable counts as unset).
Settings loadSettings();

// The same from a variable lookup and the executable's path (empty when
// unknown).
Settings settingsFrom(const std::function<std::string(std::string_view)>& getenv, const std::string& exePath);

}  // namespace orv::agent
