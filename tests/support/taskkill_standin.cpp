// Test program standing in for the system's taskkill where that one cannot
// end whole process trees (Wine's knows no /T): the tests put it first on
// the search path as "taskkill". Only what the programs ask for:
//   taskkill /F /T /IM IMAGE
// ends, by force, every process whose program file is named IMAGE (letter
// case ignored; itself excepted) with all its descendants. Its output and
// exit codes follow the system tool: "SUCCESS: ..." and 0 per ended
// process, or 'ERROR: The process "IMAGE" not found.' and 128.
#include <cstdio>
#include <filesystem>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "platform/paths.hpp"
#include "platform/process.hpp"
#include "platform/stdio.hpp"

namespace {

std::string lower(std::string s) {
  for (char& c : s) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return s;
}

}  // namespace

int main(int argc, char** argv) {
  orv::platform::setBinaryStdio();
  std::string image;
  bool force = false, tree = false;
  for (int i = 1; i < argc; ++i) {
    const std::string a = lower(argv[i]);
    if (a == "/f") {
      force = true;
    } else if (a == "/t") {
      tree = true;
    } else if (a == "/im" && i + 1 < argc) {
      image = argv[++i];
    } else {
      std::printf("ERROR: Invalid argument/option - '%s'.\n", argv[i]);
      return 1;
    }
  }
  if (!force || image.empty()) {
    std::printf("ERROR: only /F [/T] /IM IMAGE is supported here.\n");
    return 1;
  }
  const int self = orv::platform::currentProcessId();
  std::multimap<int, int> children;
  std::set<int> targets;
  for (const auto& p : orv::platform::listProcesses()) {
    children.emplace(p.parentPid, p.pid);
    if (p.pid != self && !p.exePath.empty() &&
        lower(orv::platform::fileName(p.exePath)) == lower(image)) {
      targets.insert(p.pid);
    }
  }
  if (targets.empty()) {
    std::printf("ERROR: The process \"%s\" not found.\n", image.c_str());
    return 128;
  }
  std::vector<int> walk(targets.begin(), targets.end());
  while (tree && !walk.empty()) {
    const int pid = walk.back();
    walk.pop_back();
    auto [lo, hi] = children.equal_range(pid);
    for (auto it = lo; it != hi; ++it) {
      if (it->second != self && targets.insert(it->second).second) walk.push_back(it->second);
    }
  }
  int status = 0;
  for (const int pid : targets) {
    if (orv::Error e = orv::platform::killProcessId(pid)) {
      std::printf("ERROR: The process with PID %d could not be terminated: %s\n", pid, e.message().c_str());
      status = 1;
    } else {
      std::printf("SUCCESS: The process with PID %d has been terminated.\n", pid);
    }
  }
  return status;
}
