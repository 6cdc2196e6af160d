#pragma once
// Environment and program location.
#include <string>
#include <string_view>
#include <vector>

namespace orv::platform {

// ".exe" on Windows, empty elsewhere: program file names are formed as
// name + kExeSuffix.
#ifdef _WIN32
inline constexpr std::string_view kExeSuffix = ".exe";
#else
inline constexpr std::string_view kExeSuffix = "";
#endif

// The system an update document must be signed for ("platform").
#ifdef _WIN32
inline constexpr std::string_view kUpdatePlatform = "windows";
#else
inline constexpr std::string_view kUpdatePlatform = "linux";
#endif

// What separates the folders of PATH.
#ifdef _WIN32
inline constexpr char kPathListSeparator = ';';
#else
inline constexpr char kPathListSeparator = ':';
#endif

// The variable's value; empty when unset.
std::string getEnv(std::string_view name);
// Whether the variable is present at all (even when empty).
bool hasEnv(std::string_view name);
// The whole environment as NAME=VALUE entries, in the process's order.
std::vector<std::string> environment();

// `base` with `added` NAME=VALUE entries appended; an added entry replaces an
// inherited one of the same name (names compared without regard to case, as
// Windows does; no two variables of a child differ only in case).
std::vector<std::string> withEnvironment(const std::vector<std::string>& base,
                                         const std::vector<std::string>& added);
// Sets the variable for this process and the children it starts from now on
// (not safe while another thread reads the environment).
void setEnv(std::string_view name, std::string_view value);
// Removes the variable; nothing when it is unset.
void unsetEnv(std::string_view name);
// Sets TZ and makes local-time formatting of this process follow it at once.
void setTimeZone(std::string_view tz);

// Absolute path of the running executable; empty when it cannot be found.
std::string executablePath();

// The program's arguments as UTF-8 text, argv[0] first. On Windows they are
// read from the process's own UTF-16 command line: main's argv holds them in
// the ANSI code page, which loses every letter outside it.
std::vector<std::string> commandLineArguments(int argc, char** argv);

}  // namespace orv::platform
