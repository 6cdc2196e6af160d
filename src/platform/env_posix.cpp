/*
 * Reads and changes the process environment through the C library and finds the program through
 * /proc. Names and values are copied into strings first, because the C calls need a terminating
 * NUL that a string_view does not promise.
 */
#include <ctime>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <system_error>

#include "platform/env.hpp"

extern char** environ;

namespace orv::platform {

std::string getEnv(std::string_view name) {
  const char* v = std::getenv(std::string(name).c_str());
  return v == nullptr ? std::string() : std::string(v);
}

bool hasEnv(std::string_view name) { return std::getenv(std::string(name).c_str()) != nullptr; }

std::vector<std::string> environment() {
  std::vector<std::string> out;
  // environ itself can be null, after clearenv for example; that counts as an empty environment.
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) out.emplace_back(*e);
  return out;
}

void setEnv(std::string_view name, std::string_view value) {
  ::setenv(std::string(name).c_str(), std::string(value).c_str(), 1);
}

void unsetEnv(std::string_view name) { ::unsetenv(std::string(name).c_str()); }

void setTimeZone(std::string_view tz) {
  // TZ has to be in place before tzset, which reads it.
  setEnv("TZ", tz);
  ::tzset();
}

std::string executablePath() {
  std::error_code ec;
  auto p = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return {};
  return p.string();
}

std::vector<std::string> commandLineArguments(int argc, char** argv) {
  return std::vector<std::string>(argv, argv + argc);
}

}  // namespace orv::platform
