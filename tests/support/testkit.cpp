/*
 * Gives the tests their shared tools: temporary folders, file and archive helpers, bounded waits,
 * log capture, environment changes, child processes and throwaway certificates. Objects that
 * change something outside themselves (a folder, the log sink, an environment variable) undo it in
 * their destructors, so scope decides how long the change lasts. Narrow-string paths are UTF-8 and
 * pass through the platform layer before they reach the file functions. The log sink, the
 * environment and the working folder belong to the whole process, so tests running in parallel
 * threads would disturb each other through them.
 */
#include "testkit.hpp"

#include <zip.h>
#include <zlib.h>

#include <fstream>
#include <iterator>
#include <stdexcept>
#include <system_error>
#include <thread>

#include "common/log.hpp"
#include "platform/crypto.hpp"
#include "platform/env.hpp"
#include "platform/paths.hpp"
#include "platform/portprobe.hpp"
#include "platform/process.hpp"

namespace orv::testkit {

namespace {

fs::path newTempDir() {
  std::error_code ec;
  const fs::path base = fs::temp_directory_path(ec);
  if (ec) throw std::runtime_error("no temporary folder: " + ec.message());
  for (int attempt = 0; attempt < 100; ++attempt) {
    fs::path p = base / ("orv-test-" + randomHex(6));
    // create_directory returns false without an error when the name exists already, so a folder
    // made by another test is never shared; the loop then draws a new name of 12 hex digits. Real
    // errors are retried too, and the last one ends up in the message.
    if (fs::create_directory(p, ec)) return p;
  }
  throw std::runtime_error("cannot create a folder under " + platform::utf8Path(base) + ": " + ec.message());
}

}  // namespace

std::string gzipped(std::string_view data) {
  z_stream z{};
  // 15 is the largest window; adding 16 makes zlib write a gzip header and trailer instead of its
  // own.
  if (deflateInit2(&z, Z_BEST_COMPRESSION, Z_DEFLATED, 15 + 16, 9, Z_DEFAULT_STRATEGY) != Z_OK) {
    throw std::runtime_error("deflateInit2 failed");
  }
  // deflateBound gives the worst-case size, so a single deflate call with Z_FINISH can complete
  // without a loop that grows the buffer.
  std::string out(deflateBound(&z, data.size()), '\0');
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  z.avail_in = static_cast<uInt>(data.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  const int rc = deflate(&z, Z_FINISH);
  out.resize(z.total_out);
  deflateEnd(&z);
  // Checked only after deflateEnd, so the compressor's memory is released before the exception
  // leaves.
  if (rc != Z_STREAM_END) throw std::runtime_error("deflate failed");
  return out;
}

std::string zipped(const std::vector<std::pair<std::string, std::string>>& entries) {
  TempDir dir;
  const std::string path = dir.str("pkg.zip");
  int err = 0;
  zip_t* za = zip_open(path.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &err);
  if (za == nullptr) throw std::runtime_error("zip_open failed: " + std::to_string(err));
  for (const auto& [name, data] : entries) {
    // The final 0 leaves the data with the caller: libzip keeps only the pointer and reads the
    // bytes in zip_close, so the entries must stay alive and unchanged until then.
    zip_source_t* src = zip_source_buffer(za, data.data(), data.size(), 0);
    if (src == nullptr || zip_file_add(za, name.c_str(), src, ZIP_FL_ENC_UTF_8) < 0) {
      // The archive takes over a source only when zip_file_add succeeds; after a failure it is
      // still ours to free.
      if (src != nullptr) zip_source_free(src);
      zip_discard(za);
      throw std::runtime_error("cannot add " + name + " to a ZIP archive");
    }
  }
  // The archive is written here. A failed close leaves the handle open, so it has to be discarded.
  if (zip_close(za) != 0) {
    zip_discard(za);
    throw std::runtime_error("zip_close failed");
  }
  return readAll(path);
}

TempDir::TempDir() : path(newTempDir()) {}

TempDir::~TempDir() {
  std::error_code ec;
  // Tests that take away permissions must not leave the folder behind.
  fs::permissions(path, fs::perms::owner_all, fs::perm_options::add, ec);
  // The error_code form keeps a failed removal from throwing out of a destructor.
  fs::remove_all(path, ec);
}

namespace {
// One level of a deep tree: a long name, so that few levels pass the limit.
const std::string kDeepLevel(200, 'd');
}  // namespace

// Goes down by changing the working folder, so each call sees only a 200-character name while the
// full path grows past the limit: depth 3 adds over 600 characters to base. The working folder is
// that of the whole process, so no other thread may use relative paths meanwhile.
void makeDeepTree(const fs::path& base, int depth) {
  const fs::path back = fs::current_path();
  fs::create_directories(base);
  fs::current_path(base);
  for (int i = 0; i < depth; ++i) {
    fs::create_directory(kDeepLevel);
    fs::current_path(kDeepLevel);
  }
  writeAll("leaf", "x");
  fs::current_path(back);
}

// Needs the depth the tree was made with. For depth 3 it enters two levels, deletes the third with
// its leaf, steps up, deletes the second, steps up, deletes the first, and ends in the parent of
// base.
void removeDeepTree(const fs::path& base, int depth) {
  const fs::path back = fs::current_path();
  fs::current_path(base);
  for (int i = 1; i < depth; ++i) fs::current_path(kDeepLevel);
  // From the bottom up, one level at a time, through short paths only.
  for (int i = depth; i > 0; --i) {
    fs::remove_all(kDeepLevel);
    fs::current_path("..");
  }
  // Back to the start before the last removal, because a relative base only means the right folder
  // from there.
  fs::current_path(back);
  fs::remove_all(base);
}

// Paths as UTF-8 text, so that tests can run from folders with any name.
std::string TempDir::str(const std::string& rel) const {
  // An empty rel is handled apart because joining an empty path would add a trailing separator.
  return platform::utf8Path(rel.empty() ? path : path / platform::pathFromUtf8(rel));
}

// Returns 2n characters, two for each byte.
std::string randomHex(size_t n) {
  std::string b(n, '\0');
  if (platform::randomBytes(b.data(), b.size())) throw std::runtime_error("no random bytes");
  std::string out;
  // unsigned char matters: a negative char would give a negative index. Byte 0xA7 gives index 10,
  // then 7, hence "a7".
  for (unsigned char c : b) {
    out += "0123456789abcdef"[c >> 4];
    out += "0123456789abcdef"[c & 15];
  }
  return out;
}

// A file that is missing or cannot be opened reads as empty, without an error, so callers can poll
// for a file that another process has yet to write.
std::string readAll(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

void writeAll(const fs::path& p, std::string_view data) {
  // A bare name such as "leaf" has no parent, and there is nothing to create for it.
  if (p.has_parent_path()) fs::create_directories(p.parent_path());
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out.write(data.data(), static_cast<std::streamsize>(data.size()));
}

std::string readAll(const std::string& utf8Path) { return readAll(platform::pathFromUtf8(utf8Path)); }
// Without the const char* forms a string literal would be ambiguous, as it converts equally well
// to fs::path and std::string.
std::string readAll(const char* utf8Path) { return readAll(platform::pathFromUtf8(utf8Path)); }
void writeAll(const std::string& utf8Path, std::string_view data) { writeAll(platform::pathFromUtf8(utf8Path), data); }
void writeAll(const char* utf8Path, std::string_view data) { writeAll(platform::pathFromUtf8(utf8Path), data); }

// Follows symbolic links. 0 stands for a missing or unreadable entry as well as for a file without
// permission bits.
unsigned fileMode(const fs::path& p) {
  std::error_code ec;
  const auto st = fs::status(p, ec);
  if (ec || !fs::exists(st)) return 0;
  return static_cast<unsigned>(st.permissions() & fs::perms::mask);
}
unsigned fileMode(const std::string& utf8Path) { return fileMode(platform::pathFromUtf8(utf8Path)); }
unsigned fileMode(const char* utf8Path) { return fileMode(platform::pathFromUtf8(utf8Path)); }

// Found out by trying: sets a mode and reads it back. The static keeps the answer, so the probe
// runs once per process.
bool fileModesKept() {
  static const bool kept = [] {
    TempDir dir;
    const fs::path probe = dir.path / "mode-probe";
    writeAll(probe, "x");
    std::error_code ec;
    fs::permissions(probe, fs::perms(0600), ec);
    return !ec && fileMode(probe) == 0600u;
  }();
  return kept;
}

namespace {

}  // namespace

// False covers a program that could not start, one without a successful exit status, and one that
// is not done within 60 seconds.
bool runTool(const std::string& program, const std::vector<std::string>& args) {
  platform::ProcessSpec spec;
  spec.program = program;
  // A bare name is looked up on the search path; a path is used as it is.
  spec.searchPath = program.find_first_of("/\\") == std::string::npos;
  spec.args = args;
  spec.out = platform::Stdio::null;
  spec.err = platform::Stdio::null;
  auto started = platform::Process::start(spec);
  if (!started) return false;
  platform::ProcessGuard proc(std::move(*started));
  const auto st = proc->waitFor(std::chrono::seconds(60));
  return st && st->success();
}

// Only the program is a real copy; its neighbours are links. A name already present in the target
// makes the copy or link fail, and so the whole call.
bool makePrivateInstall(const fs::path& from, const std::string& program, const fs::path& to) {
  std::error_code ec;
  fs::create_directories(to, ec);
  for (const auto& e : fs::directory_iterator(from, ec)) {
    const auto name = e.path().filename();
    if (name == program) {
      fs::copy_file(e.path(), to / name, ec);
    } else {
      fs::create_symlink(e.path(), to / name, ec);
    }
    if (ec) return false;
  }
  // Also catches a source folder that could not be opened: the loop then has no entries and the
  // error is not looked at inside it.
  return fs::exists(to / program);
}

bool makeNamedPipe(const fs::path& p) {
  // symlink_status does not follow links, so a link to a pipe does not count as one.
  return runTool("mkfifo", {platform::utf8Path(p)}) && fs::is_fifo(fs::symlink_status(p));
}

uint16_t freeLoopbackPort() {
  const uint16_t port = platform::unusedLoopbackPort();
  if (port == 0) throw std::runtime_error("no free loopback port");
  return port;
}

bool eventually(const std::function<bool()>& pred, std::chrono::milliseconds limit, std::chrono::milliseconds step) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    if (pred()) return true;
    std::this_thread::sleep_for(step);
  }
  // One last look, since the condition may have come true during the final sleep; it also means a
  // limit of zero still checks once.
  return pred();
}

// Waits as long as the workers use processor time, up to limit. With idle 15 s and limit 120 s, a
// slow but busy start gets the full two minutes, while a stuck one is given up about 15 s after
// its last progress.
bool eventuallyWhileWorking(const std::function<bool()>& pred, const std::function<std::vector<int>()>& workers,
                            std::chrono::milliseconds idle, std::chrono::milliseconds limit) {
  using Clock = std::chrono::steady_clock;
  const auto deadline = Clock::now() + limit;
  auto lastProgress = Clock::now();
  std::chrono::milliseconds lastUsed{0};
  while (Clock::now() < deadline) {
    if (pred()) return true;
    std::chrono::milliseconds used{0};
    bool running = false, unknown = false;
    for (int pid : workers()) {
      if (pid <= 0 || !platform::processRunning(pid)) continue;
      running = true;
      if (auto t = platform::processorTime(pid)) {
        used += *t;
      } else {
        unknown = true;
      }
    }
    // With no worker left nothing more will happen, so the condition is checked a final time; it
    // may have come true just before the last one ended.
    if (!running) return pred();
    // Compared with != because the sum can fall: when one of two workers at 300 and 200 ms ends,
    // 500 becomes 300, which still counts as a change. An unreadable time counts as progress,
    // leaving only the overall limit.
    if (unknown || used != lastUsed) {
      lastUsed = used;
      lastProgress = Clock::now();
    } else if (Clock::now() - lastProgress > idle) {
      return pred();
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  return pred();
}

LogCapture::LogCapture() {
  setLogSink([this](std::string_view line) {
    // Lines may be logged from other threads, so the list is touched only under the lock.
    std::lock_guard lock(mu_);
    lines_.emplace_back(line);
  });
}

// The sink holds this object's address and must go before the members do. It is cleared, not set
// back to an earlier one, so captures cannot be nested.
LogCapture::~LogCapture() { setLogSink({}); }

std::vector<std::string> LogCapture::lines() const {
  std::lock_guard lock(mu_);
  return lines_;
}

std::string LogCapture::messages() const {
  // "YYYY/MM/DD HH:MM:SS " is 20 characters.
  std::string out;
  // Works on the copy from lines(), so the lock is not held here. Lines of 20 characters or fewer
  // are kept whole, and nothing is put between lines.
  for (const auto& l : lines()) out += l.size() > 20 ? l.substr(20) : l;
  return out;
}

// Looks at each line by itself, time stamp included; a text that runs across two lines is not
// found.
bool LogCapture::has(std::string_view part) const {
  std::lock_guard lock(mu_);
  for (const auto& l : lines_) {
    if (l.find(part) != std::string::npos) return true;
  }
  return false;
}

ScopedEnv::ScopedEnv(std::string name, std::optional<std::string> value) : name_(std::move(name)) {
  // hasEnv tells a variable that is unset from one that is empty, so the destructor can restore
  // either state. Nested objects for the same name must end in reverse order.
  if (platform::hasEnv(name_)) saved_ = platform::getEnv(name_);
  if (value) {
    platform::setEnv(name_, *value);
  } else {
    platform::unsetEnv(name_);
  }
}

ScopedEnv::~ScopedEnv() {
  if (saved_) {
    platform::setEnv(name_, *saved_);
  } else {
    platform::unsetEnv(name_);
  }
}

std::string exeName(std::string_view name) { return std::string(name) + std::string(platform::kExeSuffix); }

std::string testProgram(std::string_view name) { return std::string(ORV_TEST_BIN_DIR) + "/" + exeName(name); }

std::string uniqueCopyOf(const std::string& program, const std::string& dir, const std::string& prefix) {
  // The random part gives the copy an image name of its own, so ending processes by that name does
  // not hit others running the same program.
  const std::string target = dir + "/" + exeName(prefix + randomHex(4));
  fs::copy_file(platform::pathFromUtf8(program), platform::pathFromUtf8(target), fs::copy_options::overwrite_existing);
  fs::permissions(platform::pathFromUtf8(target), fs::perms::owner_all);
  return target;
}

// Tries the real call on a name that no process should have, so nothing is ended. The text
// returned is the reason it fails; nullopt means it works.
std::optional<std::string> treeKillUnavailable() {
  const std::string image = exeName("orv-no-such-image-" + randomHex(4));
  if (Error e = platform::killByImageName(image)) {
    return "ending processes by image name fails here: " + e.message();
  }
  return std::nullopt;
}

TreeKillStandIn::TreeKillStandIn() {
  // Where the kill works already, PATH stays as it is and no folder is made.
  if (!treeKillUnavailable()) return;
  dir_ = std::make_unique<TempDir>();
  const fs::path tool = dir_->path / exeName("taskkill");
  fs::copy_file(testProgram("orv-test-taskkill"), tool);
  // Put first on PATH so that it is found before the system's tool, and only once the copy is in
  // place.
  path_.emplace("PATH", dir_->str() + platform::kPathListSeparator + platform::getEnv("PATH"));
}

namespace {

bool openssl(const std::vector<std::string>& args) { return runTool("openssl", args); }

}  // namespace

// Makes a CA and a server certificate signed by it. The subjectAltName is passed on in openssl's
// own form, such as "DNS:localhost". nullopt when either openssl run fails.
std::optional<TestCertificates> makeTestCertificates(const std::string& dir, const std::string& subjectAltName) {
  TestCertificates c{dir + "/ca.pem", dir + "/server.pem", dir + "/server.key"};
  const std::string caKey = dir + "/ca.key";
  // -nodes leaves the keys unencrypted, so openssl does not stop to ask for a passphrase.
  const std::vector<std::string> ec = {"-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes",
                                       "-days", "2"};
  std::vector<std::string> ca = {"req", "-x509"};
  ca.insert(ca.end(), ec.begin(), ec.end());
  ca.insert(ca.end(), {"-keyout", caKey, "-out", c.caFile, "-subj", "/CN=Orvane Test CA"});
  std::vector<std::string> leaf = {"req"};
  leaf.insert(leaf.end(), ec.begin(), ec.end());
  leaf.insert(leaf.end(), {"-keyout", c.keyFile, "-out", c.certFile, "-subj", "/CN=orv-test-server", "-CA", c.caFile,
                           "-CAkey", caKey, "-addext", "subjectAltName=" + subjectAltName, "-addext",
                           "basicConstraints=critical,CA:FALSE"});
  // The order counts: the second run signs with the CA certificate and key that the first one
  // writes.
  if (!openssl(ca) || !openssl(leaf)) return std::nullopt;
  return c;
}

Result<platform::ProcessGuard> startLogged(const std::string& program, const std::vector<std::string>& args,
                                           std::optional<std::vector<std::string>> env, const std::string& logFile,
                                           std::chrono::milliseconds grace, bool endWithTest) {
  platform::ProcessSpec spec;
  spec.program = program;
  spec.args = args;
  spec.env = std::move(env);
  spec.in = platform::Stdio::null;
  // Both streams append to the same file, so neither overwrites the other and output from an
  // earlier start with the same log is kept.
  spec.out = platform::Stdio::appendFile;
  spec.err = platform::Stdio::appendFile;
  spec.outFile = logFile;
  spec.errFile = logFile;
  spec.endWithParent = endWithTest;
  auto p = platform::Process::start(spec);
  if (!p) return p.error();
  return platform::ProcessGuard(std::move(p).value(), grace);
}

}  // namespace orv::testkit
