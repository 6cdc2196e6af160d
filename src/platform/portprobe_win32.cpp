#include <winsock2.h>
#include <ws2tcpip.h>

#include "platform/portprobe.hpp"
#include "platform/winsock.hpp"

namespace orv::platform {

bool tcpListenable(int port) {
  if (port <= 0 || port > 65535) return false;
  startWinsock();
  SOCKET s = ::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
  if (s == INVALID_SOCKET) return false;
  // Exclusive use: a port another program listens on, even with
  // SO_REUSEADDR, must read as taken.
  BOOL on = TRUE;
  ::setsockopt(s, SOL_SOCKET, SO_EXCLUSIVEADDRUSE, reinterpret_cast<const char*>(&on), sizeof on);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(static_cast<u_short>(port));
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // sa holds port and address in network byte order, as bind expects. The socket is closed whether
  // or not this succeeds.
  const bool ok = ::bind(s, reinterpret_cast<const sockaddr*>(&sa), sizeof sa) == 0 && ::listen(s, 1) == 0;
  ::closesocket(s);
  return ok;
}

uint16_t unusedLoopbackPort() {
  // Winsock must be started before socket(), which would otherwise fail and make this return 0.
  startWinsock();
  SOCKET s = ::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
  if (s == INVALID_SOCKET) return 0;
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  int len = sizeof sa;
  uint16_t port = 0;
  // The zero port asks for the system's pick, known only after getsockname has overwritten sa.
  if (::bind(s, reinterpret_cast<const sockaddr*>(&sa), sizeof sa) == 0 &&
      ::getsockname(s, reinterpret_cast<sockaddr*>(&sa), &len) == 0) {
    port = ntohs(sa.sin_port);
  }
  ::closesocket(s);
  return port;
}

}  // namespace orv::platform
