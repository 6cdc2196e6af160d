#include <windows.h>

#include <fmt/format.h>

#include <algorithm>
#include <mutex>
#include <utility>

#include "platform/process.hpp"
#include "platform/search_path.hpp"
#include "platform/process_state.hpp"
#include "platform/wide.hpp"

namespace orv::platform {

namespace {

// A handle closed when its owner goes; INVALID_HANDLE_VALUE is held as none.
class Handle {
 public:
  Handle() = default;
  explicit Handle(HANDLE h) : h_(h == INVALID_HANDLE_VALUE ? nullptr : h) {}
  Handle(Handle&& o) noexcept : h_(std::exchange(o.h_, nullptr)) {}
  Handle& operator=(Handle&& o) noexcept {
    if (this != &o) {
      reset();
      h_ = std::exchange(o.h_, nullptr);
    }
    return *this;
  }
  Handle(const Handle&) = delete;
  Handle& operator=(const Handle&) = delete;
  ~Handle() { reset(); }
  HANDLE get() const { return h_; }
  explicit operator bool() const { return h_ != nullptr; }
  void reset() {
    if (h_) CloseHandle(h_);
    h_ = nullptr;
  }

 private:
  HANDLE h_ = nullptr;
};

}  // namespace

struct Process::State {
  Handle process;
  DWORD pid = 0;
  Handle outRead;  // read end of the capture pipe
  ExitRecord exit;
};

// The capture pipe holds a reply of the programs we read (curl, taskkill)
// while the reader waits.
constexpr DWORD kCapturePipeSize = 64 * 1024;

std::string ExitStatus::describe() const { return fmt::format("exit status {}", code); }

std::string forcedEndDescription() { return ExitStatus{static_cast<int>(kForcedEndCode), 0}.describe(); }

namespace {

// Quotes one argument the way CommandLineToArgvW and the C runtime read it back.
void appendQuoted(std::wstring& cmd, const std::wstring& arg) {
  if (!arg.empty() && arg.find_first_of(L" \t\n\v\"") == std::wstring::npos) {
    cmd += arg;
    return;
  }
  cmd.push_back(L'"');
  for (size_t i = 0;; ++i) {
    size_t backslashes = 0;
    while (i < arg.size() && arg[i] == L'\\') {
      ++i;
      ++backslashes;
    }
    if (i == arg.size()) {
      cmd.append(backslashes * 2, L'\\');
      break;
    }
    if (arg[i] == L'"') {
      cmd.append(backslashes * 2 + 1, L'\\');
      cmd.push_back(L'"');
    } else {
      cmd.append(backslashes, L'\\');
      cmd.push_back(arg[i]);
    }
  }
  cmd.push_back(L'"');
}

HANDLE openInheritable(const std::wstring& path, DWORD access, DWORD disposition) {
  SECURITY_ATTRIBUTES sa{sizeof sa, nullptr, TRUE};
  return CreateFileW(path.c_str(), access, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, &sa, disposition,
                     FILE_ATTRIBUTE_NORMAL, nullptr);
}

HANDLE dupInheritable(HANDLE h) {
  HANDLE out = nullptr;
  if (h == nullptr || h == INVALID_HANDLE_VALUE) return nullptr;
  DuplicateHandle(GetCurrentProcess(), h, GetCurrentProcess(), &out, 0, TRUE, DUPLICATE_SAME_ACCESS);
  return out;
}

ExitStatus exitOf(HANDLE process) {
  DWORD code = 0;
  GetExitCodeProcess(process, &code);
  ExitStatus s;
  s.code = static_cast<int>(code);
  return s;
}

// The job of the children that end with us: when this process ends, however
// it ends, the system closes our handle and ends every process in the job.
// Never inherited (the children get only their standard handles).
HANDLE tiedJob() {
  static HANDLE job = [] {
    HANDLE j = CreateJobObjectW(nullptr, nullptr);
    if (j == nullptr) return j;
    JOBOBJECT_EXTENDED_LIMIT_INFORMATION limits{};
    limits.BasicLimitInformation.LimitFlags = JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE;
    if (!SetInformationJobObject(j, JobObjectExtendedLimitInformation, &limits, sizeof limits)) {
      CloseHandle(j);
      return HANDLE(nullptr);
    }
    return j;
  }();
  return job;
}

// The environment block CreateProcessW takes: NAME=VALUE entries in UTF-16,
// each ending in a zero, the whole ending in one more, sorted by name
// without regard to case as the system keeps its own. A later entry of the
// same name (compared without regard to case) wins, as it would have when
// set after the earlier one.
std::wstring environmentBlock(const std::vector<std::string>& env) {
  struct Entry {
    std::wstring name, text;
  };
  std::vector<Entry> entries;
  for (const auto& e : env) {
    std::wstring w = widen(e);
    // A leading "=" belongs to the name (the per-drive folders "=C:=C:\x").
    const size_t eq = w.find(L'=', 1);
    std::wstring name = w.substr(0, eq);
    auto same = std::find_if(entries.begin(), entries.end(), [&](const Entry& x) {
      return CompareStringOrdinal(x.name.c_str(), -1, name.c_str(), -1, TRUE) == CSTR_EQUAL;
    });
    if (same != entries.end()) entries.erase(same);
    entries.push_back({std::move(name), std::move(w)});
  }
  std::stable_sort(entries.begin(), entries.end(), [](const Entry& a, const Entry& b) {
    return CompareStringOrdinal(a.name.c_str(), -1, b.name.c_str(), -1, TRUE) == CSTR_LESS_THAN;
  });
  std::wstring block;
  for (const auto& e : entries) {
    block += e.text;
    block.push_back(L'\0');
  }
  // An empty block is two zeros; the string's own terminator is the last.
  if (entries.empty()) block.push_back(L'\0');
  return block;
}

bool hasFolderPart(const std::wstring& program) { return program.find_first_of(L"\\/:") != std::wstring::npos; }

// The child's standard streams as its ProcessSpec asks, opened inheritable for this
// one start; this process closes its copies once the child holds them.
struct ChildStreams {
  Handle captureWrite;  // write end of the capture pipe, for stdout and/or stderr
  Handle opened[3];     // the streams opened for the child
  HANDLE use[3] = {};   // what the child gets as stdin, stdout, stderr
};

Handle openStream(Stdio mode, const std::string& file, DWORD stdId) {
  switch (mode) {
    case Stdio::inherit: return Handle(dupInheritable(GetStdHandle(stdId)));
    case Stdio::null:
      return Handle(openInheritable(L"NUL", stdId == STD_INPUT_HANDLE ? GENERIC_READ : GENERIC_WRITE, OPEN_EXISTING));
    case Stdio::parentStderr: return Handle(dupInheritable(GetStdHandle(STD_ERROR_HANDLE)));
    case Stdio::appendFile: return Handle(openInheritable(widen(file), FILE_APPEND_DATA, OPEN_ALWAYS));
    case Stdio::readFile:
      if (stdId == STD_INPUT_HANDLE) return Handle(openInheritable(widen(file), GENERIC_READ, OPEN_EXISTING));
      return Handle();
    case Stdio::capture: break;
  }
  return Handle();
}

// The streams, and the read end of the capture pipe when one is asked for.
Result<ChildStreams> openChildStreams(const ProcessSpec& spec, Handle& captureRead) {
  ChildStreams c;
  if (spec.out == Stdio::capture || spec.err == Stdio::capture) {
    SECURITY_ATTRIBUTES sa{sizeof sa, nullptr, TRUE};
    HANDLE r = nullptr, w = nullptr;
    if (!CreatePipe(&r, &w, &sa, kCapturePipeSize)) return Error::make(systemMessage(GetLastError()));
    captureRead = Handle(r);
    c.captureWrite = Handle(w);
    // Our end stays ours: the child would otherwise hold the pipe open.
    SetHandleInformation(r, HANDLE_FLAG_INHERIT, 0);
  }
  const Stdio modes[3] = {spec.in == Stdio::capture ? Stdio::null : spec.in, spec.out, spec.err};
  const std::string* files[3] = {&spec.inFile, &spec.outFile, &spec.errFile};
  const DWORD ids[3] = {STD_INPUT_HANDLE, STD_OUTPUT_HANDLE, STD_ERROR_HANDLE};
  for (int i = 0; i < 3; ++i) {
    if (modes[i] == Stdio::capture) {
      c.use[i] = c.captureWrite.get();
    } else {
      c.opened[i] = openStream(modes[i], *files[i], ids[i]);
      c.use[i] = c.opened[i].get();
    }
  }
  return c;
}

// The attribute list of a start: only the handles named here are inherited,
// never our sockets or files.
class InheritOnly {
 public:
  explicit InheritOnly(const HANDLE (&streams)[3]) {
    for (HANDLE h : streams) {
      if (h && std::find(handles_.begin(), handles_.end(), h) == handles_.end()) handles_.push_back(h);
    }
    SIZE_T size = 0;
    InitializeProcThreadAttributeList(nullptr, 1, 0, &size);
    buf_.resize(size);
    auto* list = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(buf_.data());
    if (!InitializeProcThreadAttributeList(list, 1, 0, &size)) return;
    list_ = list;
    // The list points into handles_, which lives as long as the list.
    if (!handles_.empty()) {
      UpdateProcThreadAttribute(list_, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, handles_.data(),
                                handles_.size() * sizeof(HANDLE), nullptr, nullptr);
    }
  }
  InheritOnly(const InheritOnly&) = delete;
  InheritOnly& operator=(const InheritOnly&) = delete;
  ~InheritOnly() {
    if (list_) DeleteProcThreadAttributeList(list_);
  }
  LPPROC_THREAD_ATTRIBUTE_LIST list() const { return list_; }
  bool any() const { return !handles_.empty(); }

 private:
  std::vector<HANDLE> handles_;
  std::vector<char> buf_;
  LPPROC_THREAD_ATTRIBUTE_LIST list_ = nullptr;
};

// The program file to start: a bare name is looked up on PATH when asked.
Result<std::wstring> programFile(const ProcessSpec& spec) {
  std::wstring program = widen(spec.program);
  if (!spec.searchPath || hasFolderPart(program)) return program;
  program = widen(findOnSearchPath(spec.program));
  if (program.empty()) return Error::make(systemMessage(ERROR_FILE_NOT_FOUND));
  return program;
}

std::wstring commandLine(const std::wstring& program, const std::vector<std::string>& args) {
  std::wstring cmd;
  appendQuoted(cmd, program);
  for (const auto& a : args) {
    cmd.push_back(L' ');
    appendQuoted(cmd, widen(a));
  }
  return cmd;
}

// Puts a process started suspended into the job that ends with us, then
// lets it run: it joins before it runs a single instruction. Without a job
// (none could be made, or the system refuses the nesting) it still runs,
// only not tied to us.
void tieToParentAndResume(const PROCESS_INFORMATION& pi) {
  if (HANDLE job = tiedJob()) (void)AssignProcessToJobObject(job, pi.hProcess);
  ResumeThread(pi.hThread);
}

}  // namespace

Result<Process> Process::start(const ProcessSpec& spec) {
  const auto startError = [&](const std::string& reason) {
    return Error::make(fmt::format("fork/exec {}: {}", spec.program, reason));
  };
  auto state = std::make_shared<State>();
  auto streams = openChildStreams(spec, state->outRead);
  if (!streams) return startError(streams.error().message());
  auto program = programFile(spec);
  if (!program) return startError(program.error().message());
  std::wstring cmd = commandLine(*program, spec.args);
  std::wstring envBlock;
  if (spec.env) envBlock = environmentBlock(*spec.env);
  const std::wstring workDir = widen(spec.workDir);

  InheritOnly inherit(streams->use);
  STARTUPINFOEXW si{};
  si.StartupInfo.cb = sizeof si;
  si.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
  si.StartupInfo.hStdInput = streams->use[0];
  si.StartupInfo.hStdOutput = streams->use[1];
  si.StartupInfo.hStdError = streams->use[2];
  si.lpAttributeList = inherit.list();
  DWORD flags = CREATE_UNICODE_ENVIRONMENT | EXTENDED_STARTUPINFO_PRESENT;
  if (spec.hidden) {
    si.StartupInfo.dwFlags |= STARTF_USESHOWWINDOW;
    si.StartupInfo.wShowWindow = SW_HIDE;
    flags |= CREATE_NO_WINDOW;
  }
  if (spec.endWithParent) flags |= CREATE_SUSPENDED;

  PROCESS_INFORMATION pi{};
  const auto create = [&] {
    return CreateProcessW(program->c_str(), cmd.data(), nullptr, nullptr, inherit.any(), flags,
                          spec.env ? envBlock.data() : nullptr, workDir.empty() ? nullptr : workDir.c_str(),
                          &si.StartupInfo, &pi);
  };
  // A child that dies while the system is still setting it up, before it
  // could leave an exit code, comes back as an internal error. Wine does
  // this now and then on a loaded machine; a fresh start is the cure.
  // Nothing of the program ran yet, so starting again does nothing twice.
  bool started = create();
  for (int again = 0; !started && GetLastError() == ERROR_INTERNAL_ERROR && again < 2; ++again) started = create();
  if (!started) return startError(systemMessage(GetLastError()));
  const Handle thread(pi.hThread);
  state->process = Handle(pi.hProcess);
  state->pid = pi.dwProcessId;
  if (spec.endWithParent) tieToParentAndResume(pi);
  return Process(std::move(state));
}

Process::Process(Process&&) noexcept = default;
Process& Process::operator=(Process&&) noexcept = default;
Process::~Process() = default;

int Process::pid() const { return s_ ? static_cast<int>(s_->pid) : -1; }

Error Process::kill() {
  if (!s_) return Error::make("process not started");
  return s_->exit.whileRunning([&]() -> Error {
    if (!TerminateProcess(s_->process.get(), kForcedEndCode)) return Error::make(fmt::format("kill: {}", systemMessage(GetLastError())));
    return {};
  });
}

namespace {

struct CloseRequest {
  DWORD pid = 0;
  bool sent = false;
};

BOOL CALLBACK closeTopLevelWindow(HWND hwnd, LPARAM param) {
  auto* req = reinterpret_cast<CloseRequest*>(param);
  DWORD owner = 0;
  GetWindowThreadProcessId(hwnd, &owner);
  if (owner == req->pid && GetWindow(hwnd, GW_OWNER) == nullptr) {
    if (PostMessageW(hwnd, WM_CLOSE, 0, 0)) req->sent = true;
  }
  return TRUE;
}

}  // namespace

Error Process::terminate() {
  if (!s_) return Error::make("process not started");
  return s_->exit.whileRunning([&]() -> Error {
    // A process has no polite end on Windows but the close of its windows.
    CloseRequest req{s_->pid, false};
    EnumWindows(closeTopLevelWindow, reinterpret_cast<LPARAM>(&req));
    if (!req.sent) return Error::make("terminate: the process has no window to close");
    return {};
  });
}

Error Process::interrupt() {
  if (!s_) return Error::make("process not started");
  return s_->exit.whileRunning([&]() -> Error {
    if (!GenerateConsoleCtrlEvent(CTRL_BREAK_EVENT, s_->pid)) {
      return Error::make(fmt::format("interrupt: {}", systemMessage(GetLastError())));
    }
    return {};
  });
}

Error Process::hangUp() {
  if (!s_) return Error::make("process not started");
  return Error::make("hang up: not available on this system");
}

Result<ExitStatus> Process::wait() {
  if (!s_) return Error::make("process not started");
  // The handle keeps the process id reserved until it is closed, so waiting
  // and killing from different threads is safe.
  if (WaitForSingleObject(s_->process.get(), INFINITE) != WAIT_OBJECT_0) {
    return Error::make(fmt::format("wait: {}", systemMessage(GetLastError())));
  }
  return *s_->exit.poll([&] { return exitOf(s_->process.get()); });
}

std::optional<ExitStatus> Process::tryWait() {
  if (!s_) return std::nullopt;
  return s_->exit.poll([&]() -> std::optional<ExitStatus> {
    if (WaitForSingleObject(s_->process.get(), 0) != WAIT_OBJECT_0) return std::nullopt;
    return exitOf(s_->process.get());
  });
}

Result<std::string> Process::readOutput() {
  bool cut = false;
  return readOutput(std::string::npos, cut);
}

Result<std::string> Process::readOutput(size_t limit, bool& cut) {
  cut = false;
  if (!s_ || !s_->outRead) return Error::make("output not captured");
  // Reads what is in the pipe and otherwise waits on the process itself, so
  // the reading ends with the process even when its write end is never
  // closed: a program it started that holds the stream, or (seen under Wine)
  // a program ended while it was still starting, whose pipe then never
  // reports its end. A process that has ended wrote everything it wrote into
  // the pipe, so one more look after its end drains it.
  const HANDLE pipe = s_->outRead.get();
  std::string out;
  char buf[16384];
  bool ended = false;
  for (;;) {
    DWORD avail = 0;
    if (!PeekNamedPipe(pipe, nullptr, 0, nullptr, &avail, nullptr)) break;  // closed and empty
    if (avail > 0) {
      DWORD n = 0;
      if (!ReadFile(pipe, buf, std::min<DWORD>(avail, sizeof buf), &n, nullptr) || n == 0) break;
      if (n > limit - out.size()) {
        out.append(buf, limit - out.size());
        cut = true;
        break;
      }
      out.append(buf, n);
      continue;
    }
    if (ended) break;
    // Wakes at once when the process ends; new output is read within the
    // wait's period, and the pipe's buffer holds it meanwhile.
    ended = WaitForSingleObject(s_->process.get(), 10) == WAIT_OBJECT_0;
  }
  s_->outRead.reset();
  return out;
}

}  // namespace orv::platform
