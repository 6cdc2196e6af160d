#pragma once
// The process table: the processes of this user, ending them by id or by the
// file name of their program.
#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "common/error.hpp"

namespace orv::platform {

// One entry of the process table.
struct ProcessInfo {
  int pid = 0;
  int parentPid = 0;
  std::string exePath;  // full path of the executable; empty when not readable
};

// The processes of the current user that may be inspected (others are left out).
std::vector<ProcessInfo> listProcesses();

// Ends, by force and with their descendants, every process of the current
// user whose executable's file name is `imageName` (the calling process
// excepted) in the caller's session: on Linux its process namespace. Nothing
// to end is success.
Error killByImageName(const std::string& imageName);

// Whether the process with this id is running (one that has ended but is not
// yet reaped counts as ended).
bool processRunning(int pid);

// The processor time process `pid` has used so far (user and system);
// nothing when it has ended or cannot be inspected.
std::optional<std::chrono::milliseconds> processorTime(int pid);

// Forced end of a process this one holds no Process for (its id learnt from
// elsewhere). One already gone is success.
Error killProcessId(int pid);

// The id of the process that started this one; 0 when unknown.
int parentProcessId();

// The id of this process.
int currentProcessId();

}  // namespace orv::platform
