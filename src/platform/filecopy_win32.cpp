/*
 * Copies file contents in a read and write loop over Win32 handles and creates chains of folders.
 * copyFile owns both handles and collects a failure of the loop in one Error, so the handles are
 * closed before it returns. makeDirs tries the folder itself first and turns to parentOf only when
 * the path leading to it is missing.
 */
#include <windows.h>

#include <fmt/format.h>

#include <vector>

#include "platform/filecopy.hpp"
#include "platform/fs_error.hpp"
#include "platform/wide.hpp"

namespace orv::platform {
namespace {

bool isSep(char c) { return c == '\\' || c == '/'; }

// Works on the text alone, with either separator: "C:\a\b" gives "C:\a", "C:\a" gives "C:\" and
// "a" gives ".".
std::string parentOf(const std::string& path) {
  auto end = path.size();
  while (end > 0 && isSep(path[end - 1])) --end;
  auto pos = end;
  while (pos > 0 && !isSep(path[pos - 1])) --pos;
  if (pos == 0) return ".";
  while (pos > 1 && isSep(path[pos - 2])) --pos;
  std::string parent = path.substr(0, pos - 1);
  // A bare "C:" would mean the current folder of that drive and not its root, so the backslash is
  // put back.
  if (parent.empty() || (parent.size() == 2 && parent[1] == ':')) parent += '\\';
  return parent;
}

bool isDir(const std::wstring& w) {
  const DWORD attrs = GetFileAttributesW(w.c_str());
  // The invalid value has all bits set, the folder bit too, so it must be ruled out first.
  return attrs != INVALID_FILE_ATTRIBUTES && (attrs & FILE_ATTRIBUTE_DIRECTORY) != 0;
}

}  // namespace

Error makeDirs(const std::string& path, unsigned /*mode*/) {
  if (path.empty()) return Error::make("mkdir : The system cannot find the path specified");
  const std::wstring w = widen(path);
  if (CreateDirectoryW(w.c_str(), nullptr)) return {};
  DWORD code = GetLastError();
  if (code == ERROR_ALREADY_EXISTS) {
    if (isDir(w)) return {};
    return fsError("mkdir", path, ERROR_DIRECTORY);
  }
  if (code != ERROR_PATH_NOT_FOUND) return fsError("mkdir", path, code);
  const std::string parent = parentOf(path);
  // parentOf gives "." for "." again; the comparison ends the recursion there.
  if (parent != path) {
    if (Error e = makeDirs(parent, 0755)) return e;
  }
  if (CreateDirectoryW(w.c_str(), nullptr)) return {};
  code = GetLastError();
  // Another process may have created the folder since the first attempt, which is success as well.
  if (code == ERROR_ALREADY_EXISTS && isDir(w)) return {};
  return fsError("mkdir", path, code);
}

Error copyFile(const std::string& src, const std::string& dst) {
  HANDLE in = CreateFileW(widen(src).c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                          nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL | FILE_FLAG_SEQUENTIAL_SCAN, nullptr);
  if (in == INVALID_HANDLE_VALUE) return fsError("open", src, GetLastError());
  (void)makeDirs(parentOf(dst), 0755);
  HANDLE out = CreateFileW(widen(dst).c_str(), GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                           nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (out == INVALID_HANDLE_VALUE) {
    // Read before CloseHandle, which may replace the code.
    const DWORD code = GetLastError();
    CloseHandle(in);
    return fsError("open", dst, code);
  }
  // Content only: CopyFileW would also carry attributes and timestamps over.
  std::vector<char> buf(1024 * 1024);
  Error err;
  for (;;) {
    DWORD got = 0;
    if (!ReadFile(in, buf.data(), static_cast<DWORD>(buf.size()), &got, nullptr)) {
      err = fsError("read", src, GetLastError());
      break;
    }
    // A successful read of zero bytes marks the end of the file.
    if (got == 0) break;
    DWORD done = 0;
    while (done < got) {
      DWORD wrote = 0;
      if (!WriteFile(out, buf.data() + done, got - done, &wrote, nullptr)) {
        err = fsError("write", dst, GetLastError());
        break;
      }
      done += wrote;
    }
    // The break after a failed write leaves only the inner loop; this one ends the copy.
    if (err) break;
  }
  CloseHandle(in);
  if (err) {
    CloseHandle(out);
    return err;
  }
  // A failure here still counts as a failed copy, so the result of the close is checked.
  if (!CloseHandle(out)) return fsError("close", dst, GetLastError());
  return {};
}

}  // namespace orv::platform
