/*
 * Copies one file's content and creates one folder with Win32 calls, as the backend under the
 * shared tree walk. copyFile opens the source before it creates anything, lets makeDirs prepare
 * the target's folder through makeOneDir and parentFolder, then moves the bytes through a buffer.
 * The error code is read right after a failed call, since a later call such as CloseHandle may
 * replace it.
 */
#include <windows.h>

#include <fmt/format.h>

#include <vector>

#include "platform/filecopy.hpp"
#include "platform/filecopy_dirs.hpp"
#include "platform/fs_error.hpp"
#include "platform/wide.hpp"

namespace orv::platform {
namespace {

bool isSep(char c) { return c == '\\' || c == '/'; }

}  // namespace

// Strips trailing separators, then the last element, then the separators before it: "C:\a\b\"
// gives "C:\a", and a plain "a" gives ".".
std::string parentFolder(const std::string& path) {
  auto end = path.size();
  while (end > 0 && isSep(path[end - 1])) --end;
  auto pos = end;
  while (pos > 0 && !isSep(path[pos - 1])) --pos;
  if (pos == 0) return ".";
  while (pos > 1 && isSep(path[pos - 2])) --pos;
  std::string parent = path.substr(0, pos - 1);
  // "C:" alone would mean the current folder of that drive, so "C:\a" gives "C:\"; likewise "\a"
  // gives "\".
  if (parent.empty() || (parent.size() == 2 && parent[1] == ':')) parent += '\\';
  return parent;
}

namespace {

bool isDir(const std::wstring& w) {
  const DWORD attrs = GetFileAttributesW(w.c_str());
  return attrs != INVALID_FILE_ATTRIBUTES && (attrs & FILE_ATTRIBUTE_DIRECTORY) != 0;
}

}  // namespace

DirMade makeOneDir(const std::string& path, unsigned /*mode*/, Error& failure) {
  const std::wstring w = widen(path);
  if (!path.empty() && CreateDirectoryW(w.c_str(), nullptr)) return DirMade::made;
  // An empty path never reaches CreateDirectoryW, so there is no last error to ask for. It ends as
  // failed, not parentMissing, which keeps makeDirs from looking for a parent.
  const DWORD code = path.empty() ? ERROR_PATH_NOT_FOUND : GetLastError();
  if (code == ERROR_ALREADY_EXISTS && isDir(w)) return DirMade::exists;
  failure = fsError("mkdir", path, code == ERROR_ALREADY_EXISTS ? ERROR_DIRECTORY : code);
  return code == ERROR_PATH_NOT_FOUND && !path.empty() ? DirMade::parentMissing : DirMade::failed;
}

Error copyFile(const std::string& src, const std::string& dst) {
  // Sharing all access lets a source be copied while another process has it open for writing.
  HANDLE in = CreateFileW(widen(src).c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                          nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL | FILE_FLAG_SEQUENTIAL_SCAN, nullptr);
  if (in == INVALID_HANDLE_VALUE) return fsError("open", src, GetLastError());
  (void)makeDirs(parentFolder(dst), 0755);
  HANDLE out = CreateFileW(widen(dst).c_str(), GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                           nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (out == INVALID_HANDLE_VALUE) {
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
    // A successful read of zero bytes is the end of the file.
    if (got == 0) break;
    DWORD done = 0;
    while (done < got) {
      DWORD wrote = 0;
      if (!WriteFile(out, buf.data() + done, got - done, &wrote, nullptr)) {
        err = fsError("write", dst, GetLastError());
        // Leaves only the write loop; the check of `err` after it ends the outer one.
        break;
      }
      done += wrote;
    }
    if (err) break;
  }
  CloseHandle(in);
  if (err) {
    CloseHandle(out);
    return err;
  }
  // The close of the target is checked, as a copy counts as done only after it.
  if (!CloseHandle(out)) return fsError("close", dst, GetLastError());
  return {};
}

}  // namespace orv::platform
