#pragma once
// What every test needs around the code it checks: temporary folders, free
// loopback ports, bounded waits, captured log lines, files read and written
// whole, environment variables set for a scope, and the test programs.
// Built on the platform layer, so the tests that use it build on every
// system the programs build on. Child processes are owned with
// platform::ProcessGuard.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/error.hpp"
#include "platform/process.hpp"

namespace orv::testkit {

namespace fs = std::filesystem;

// A fresh folder "orv-test-<random>" under the system's temporary folder,
// removed with everything in it when the object goes.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  // The folder, or `rel` inside it, as text.
  std::string str(const std::string& rel = {}) const;

  const fs::path path;
};

// `data` in the gzip format, for bodies served with "Content-Encoding: gzip"
// (a few KiB that unpack to many MiB).
std::string gzipped(std::string_view data);

// A ZIP archive with the given entries (stored in this order), as bytes: an
// extension package, a bundle. Throws when the archive cannot be made.
std::string zipped(const std::vector<std::pair<std::string, std::string>>& entries);

// `n` random bytes as lower-case hexadecimal.
std::string randomHex(size_t n);

// The whole content of a file; empty when it cannot be read.
std::string readAll(const fs::path& p);
// Creates or replaces the file (and its parent folders) with `data`.
void writeAll(const fs::path& p, std::string_view data);
// The same for a path given as UTF-8 text (TempDir::str, a program's
// reply): through the platform's conversion, never the implicit one, which
// on Windows reads the text in the ANSI code page and misses a folder named
// in Chinese.
std::string readAll(const std::string& utf8Path);
std::string readAll(const char* utf8Path);
void writeAll(const std::string& utf8Path, std::string_view data);
void writeAll(const char* utf8Path, std::string_view data);

// A chain of folders `depth` levels deep under `base` with a file at its end;
// each level's name has 200 characters, so 25 levels pass the 4,096 of a
// path the system takes whole. Made and removed from inside, level by level;
// both change the working folder while they run.
void makeDeepTree(const fs::path& base, int depth);
void removeDeepTree(const fs::path& base, int depth);
// The permission bits of a file (0644); 0 when it does not exist.
unsigned fileMode(const fs::path& p);
// The same for a path given as UTF-8 text.
unsigned fileMode(const std::string& utf8Path);
unsigned fileMode(const char* utf8Path);
// Whether this system keeps a file's permission bits (POSIX does; Windows
// has only a read-only attribute, so a file set to 0600 reads back as 0666).
bool fileModesKept();
// Creates a named pipe at `p` with the system's mkfifo tool, as an entry
// that is neither file, folder nor link; false where there is no such tool.
bool makeNamedPipe(const fs::path& p);

// A TCP port on 127.0.0.1 that was free a moment ago, for an address a
// program must be told before it listens (prefer port 0 where the program
// reports what it bound).
uint16_t freeLoopbackPort();

// Runs a program to its end (bounded, its output dropped): a bare name is
// found on the search path. True when it started and succeeded.
bool runTool(const std::string& program, const std::vector<std::string>& args);

// Asks `pred` every `step` until it holds or `limit` has passed; a last
// answer is taken at the deadline.
bool eventually(const std::function<bool()>& pred, std::chrono::milliseconds limit = std::chrono::seconds(20),
                std::chrono::milliseconds step = std::chrono::milliseconds(20));

// Waits until `pred` holds while work towards it goes on, for a start whose
// length depends on the machine (a browser's first start builds its caches;
// a busy machine is slow): gives up as soon as none of the processes
// `workers` names runs, or none of them has used processor time for `idle`
// (a start that hangs), and in any case after `limit`. Where processor time
// cannot be read, a running worker counts as working.
bool eventuallyWhileWorking(const std::function<bool()>& pred, const std::function<std::vector<int>()>& workers,
                            std::chrono::milliseconds idle, std::chrono::milliseconds limit);

// Collects the lines of the shared log (common/log) for the life of the
// object, instead of standard error.
class LogCapture {
 public:
  LogCapture();
  ~LogCapture();
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;
  std::vector<std::string> lines() const;
  // All lines, each without its time stamp.
  std::string messages() const;
  // Whether a line holds `part`.
  bool has(std::string_view part) const;

 private:
  mutable std::mutex mu_;
  std::vector<std::string> lines_;
};

// Sets (or with nullopt removes) an environment variable for the life of the
// object and then restores what was there. Not for use while other threads
// read the environment.
class ScopedEnv {
 public:
  ScopedEnv(std::string name, std::optional<std::string> value);
  ~ScopedEnv();
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  std::string name_;
  std::optional<std::string> saved_;
};

// Starts `program` with `args`, its standard output and error appended to
// `logFile` (created when missing), standard input the null device, and
// `env` as its whole environment (unset: this process's). The guard ends it
// with `grace` (polite end, then forced). With `endWithTest` it, and what it
// starts in turn, end with this test program at the latest, however that
// ends (ProcessSpec::endWithParent). The reason when it cannot start.
Result<platform::ProcessGuard> startLogged(const std::string& program, const std::vector<std::string>& args,
                                           std::optional<std::vector<std::string>> env, const std::string& logFile,
                                           std::chrono::milliseconds grace = platform::ProcessGuard::kDefaultGrace,
                                           bool endWithTest = false);

// A private installation of a program in `to`: links to every file of the
// installation folder `from` and a copy of its program file `program`, so
// that no other process on this machine runs from the same path (its
// processes can then be found, and ended, by their program's path).
bool makePrivateInstall(const fs::path& from, const std::string& program, const fs::path& to);

// A program's file name: `name` with the system's program suffix
// ("firefox" -> "firefox.exe" on Windows).
std::string exeName(std::string_view name);

// The path of a program built with the tests ("orv-test-sleeper",
// "orv-agent"), with the system's program suffix.
std::string testProgram(std::string_view name);

// Copies a program into `dir` under `prefix` plus a random part, so that
// ending processes by image name can only reach the copies one test started.
std::string uniqueCopyOf(const std::string& program, const std::string& dir, const std::string& prefix);

// Why ending processes by image name (with their descendants) cannot be
// tried on this system, or nullopt when it can. It asks to end an image no
// process has, which must succeed; the failure's text is the reason (Wine's
// taskkill, for one, knows no /T).
std::optional<std::string> treeKillUnavailable();

// Where the system's taskkill cannot end process trees, puts a stand-in
// (the test program orv-test-taskkill, as "taskkill") first on PATH for the
// life of the object, so that this process and the children it starts end
// trees by image name as the programs expect; nothing elsewhere.
class TreeKillStandIn {
 public:
  TreeKillStandIn();
  TreeKillStandIn(const TreeKillStandIn&) = delete;
  TreeKillStandIn& operator=(const TreeKillStandIn&) = delete;
  // Whether the stand-in is in use.
  bool active() const { return path_.has_value(); }

 private:
  std::unique_ptr<TempDir> dir_;
  std::optional<ScopedEnv> path_;
};

// A certificate authority and a server certificate it signed, made with the
// openssl tool (EC P-256, valid two days).
struct TestCertificates {
  std::string caFile;    // the authority, to be trusted by clients
  std::string certFile;  // the server's certificate
  std::string keyFile;   // the server's key
};
// Writes them into `dir`; `subjectAltName` as openssl takes it
// ("IP:127.0.0.1", "DNS:a.example,DNS:b.example"). nullopt when openssl
// failed or did not finish in time.
std::optional<TestCertificates> makeTestCertificates(const std::string& dir, const std::string& subjectAltName);

}  // namespace orv::testkit
