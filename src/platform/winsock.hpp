#pragma once
// Shared by the Win32 backend only: the one place that starts Winsock for
// the sockets the backend opens itself (Asio starts its own).
#ifdef _WIN32
#include <winsock2.h>

#include <mutex>

namespace orv::platform {

// WSAStartup once per process; call before the first socket call.
inline void startWinsock() {
  static std::once_flag once;
  std::call_once(once, [] {
    WSADATA data;
    WSAStartup(MAKEWORD(2, 2), &data);
  });
}

}  // namespace orv::platform
#endif
