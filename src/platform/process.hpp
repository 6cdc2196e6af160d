#pragma once
// Starting, ending and waiting for processes; walking the process table.
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/error.hpp"

namespace orv::platform {

enum class Stdio {
  inherit,       // the parent's own stream
  null,          // the null device
  parentStderr,  // the parent's standard error (for standard output too)
  appendFile,    // a file opened in append mode (created 0644 when missing)
  readFile,      // standard input only: a file read from its start
  capture,       // a pipe read with Process::readOutput (stdout and stderr share one)
};

struct ProcessSpec {
  std::string program;             // a path, or a bare name with searchPath
  std::vector<std::string> args;   // without the program itself
  std::optional<std::vector<std::string>> env;  // NAME=VALUE entries; unset inherits
  std::string workDir;             // empty inherits
  Stdio in = Stdio::null;
  Stdio out = Stdio::inherit;
  Stdio err = Stdio::inherit;
  std::string outFile;             // for Stdio::appendFile
  std::string errFile;             // for Stdio::appendFile
  std::string inFile;              // for Stdio::readFile
  bool hidden = false;             // hidden start-up window, no console window (Windows)
  bool searchPath = false;         // look the program up on the executable search path
  // The process ends when this one ends, however it ends (a forced end
  // included), where the OS can tie the two: POSIX (Linux) asks for SIGKILL
  // on the parent's death, Windows puts it in a job that ends with us.
  bool endWithParent = false;
};

// The command that starts `program` with `args` and sets nothing else: the
// default behind every replaceable "make a process command" operation.
ProcessSpec commandFor(const std::string& program, const std::vector<std::string>& args);

// How a process ended.
struct ExitStatus {
  int code = 0;    // exit code when it exited
  int signal = 0;  // the signal that ended it (POSIX), else 0
  bool success() const { return code == 0 && signal == 0; }
  // "exit status 3", "signal: killed"
  std::string describe() const;
};

// What describe() says of a process ended by force (Process::kill,
// killProcessId, killByImageName): "signal: killed" on POSIX; on Windows,
// which has no signals, the exit code the forced end leaves ("exit status 1").
std::string forcedEndDescription();

class Process {
 public:
  // Starts the process. The error reads "fork/exec <program>: <reason>".
  static Result<Process> start(const ProcessSpec& spec);

  Process(Process&&) noexcept;
  Process& operator=(Process&&) noexcept;
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;
  ~Process();  // neither stops nor waits: hold a started process in a ProcessGuard

  int pid() const;
  // Forced end of this process only. Safe from any thread, also while
  // another thread waits; a process already reaped is not signalled.
  Error kill();
  // Asks the process to end (POSIX: SIGTERM; Windows: WM_CLOSE to its
  // top-level windows, and an error when it has none).
  Error terminate();
  // Whether terminate() needs the process to have a window (Windows): a
  // console program without one can only be ended by force there.
#ifdef _WIN32
  static constexpr bool kPoliteEndNeedsWindow = true;
#else
  static constexpr bool kPoliteEndNeedsWindow = false;
#endif
  // Interrupts the process as Ctrl+C at its terminal would (POSIX: SIGINT;
  // Windows: a Ctrl+Break event, which reaches only a process started in a
  // console process group of its own).
  Error interrupt();
  // Tells the process its terminal has gone (POSIX: SIGHUP). Windows has no
  // such notification for another process: an error.
  Error hangUp();
  // Waits at most `timeout` for the process to end; its status when it has.
  std::optional<ExitStatus> waitFor(std::chrono::milliseconds timeout);
  // Polite end, then a forced end once `grace` has passed, then the wait.
  // A zero grace skips the polite end. A process that has already ended is
  // only reaped.
  Result<ExitStatus> stop(std::chrono::milliseconds grace);
  // Blocks until the process ends; may be called more than once.
  Result<ExitStatus> wait();
  // The exit status when it has ended, without blocking.
  std::optional<ExitStatus> tryWait();
  // With Stdio::capture: everything the process writes until it closes its
  // streams. On Windows the reading also ends once the process has ended and
  // the pipe is drained, whoever else still holds its write end.
  Result<std::string> readOutput();

  struct State;

 private:
  explicit Process(std::shared_ptr<State> s) : s_(std::move(s)) {}
  std::shared_ptr<State> s_;
};

// Owns a started process and stops it (polite end, grace, forced end, wait)
// when it goes out of scope, so an early return or a failed assertion never
// leaves the child running.
class ProcessGuard {
 public:
  static constexpr std::chrono::milliseconds kDefaultGrace{2000};

  ProcessGuard() = default;
  explicit ProcessGuard(Process p, std::chrono::milliseconds grace = kDefaultGrace)
      : p_(std::move(p)), grace_(grace) {}
  // The guard moved from owns nothing afterwards.
  ProcessGuard(ProcessGuard&& other) noexcept : p_(std::move(other.p_)), grace_(other.grace_) { other.p_.reset(); }
  ProcessGuard& operator=(ProcessGuard&& other) noexcept;
  ProcessGuard(const ProcessGuard&) = delete;
  ProcessGuard& operator=(const ProcessGuard&) = delete;
  ~ProcessGuard() { reset(); }

  bool has() const { return p_.has_value(); }
  Process& operator*() { return *p_; }
  Process* operator->() { return &*p_; }
  Process* get() { return p_ ? &*p_ : nullptr; }
  // Stops the owned process now and keeps it, so that whoever else holds it
  // can still read how it ended (nothing when there is none).
  void stop();
  // Stops the owned process now and drops it (nothing when there is none).
  void reset();
  // Gives up ownership without stopping.
  std::optional<Process> release();

 private:
  std::optional<Process> p_;
  std::chrono::milliseconds grace_ = kDefaultGrace;
};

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
