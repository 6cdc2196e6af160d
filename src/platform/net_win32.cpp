/*
 * Tries TCP connections against a deadline through Winsock and fills in the socket controls, two
 * of which have no effect here. Each resolved address gets its own non-blocking socket, and select
 * waits for the outcome of a pending connection. The first success ends the walk, and the list is
 * freed after it.
 */
#include <winsock2.h>
#include <ws2tcpip.h>

#include "platform/net.hpp"
#include "platform/winsock.hpp"

namespace orv::platform {

// A duplicated SOCKET cannot be associated with a second completion port, so
// every listener keeps its single handle.
NativeSocket duplicateSocket(NativeSocket) { return -1; }
void closeSocket(NativeSocket s) { ::closesocket(static_cast<SOCKET>(s)); }
void acknowledgeNow(NativeSocket) {}
void setSocketErrorWouldBlock() { ::WSASetLastError(WSAEWOULDBLOCK); }

bool tcpConnectsBefore(const std::string& host, const std::string& port,
                       std::chrono::steady_clock::time_point deadline) {
  // Has to come before getaddrinfo, which fails in a process where Winsock is not started.
  startWinsock();
  addrinfo hints{};
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_NUMERICSERV;
  addrinfo* res = nullptr;
  if (getaddrinfo(host.empty() ? nullptr : host.c_str(), port.c_str(), &hints, &res) != 0) return false;
  bool ok = false;
  for (addrinfo* ai = res; ai != nullptr && !ok; ai = ai->ai_next) {
    SOCKET s = socket(ai->ai_family, ai->ai_socktype, ai->ai_protocol);
    if (s == INVALID_SOCKET) continue;
    u_long nonblocking = 1;
    ioctlsocket(s, FIONBIO, &nonblocking);
    if (connect(s, ai->ai_addr, static_cast<int>(ai->ai_addrlen)) == 0) {
      ok = true;
    } else if (WSAGetLastError() == WSAEWOULDBLOCK) {
      fd_set w, e;
      FD_ZERO(&w);
      FD_ZERO(&e);
      FD_SET(s, &w);
      // Winsock reports a failed connection in the exception set, not the write set; without it a
      // refusal would be waited out until the deadline.
      FD_SET(s, &e);
      const auto left = std::chrono::duration_cast<std::chrono::microseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() > 0) {
        // Splits the rest into seconds and microseconds: 1,250,000 left becomes 1 s and 250,000.
        timeval tv{static_cast<long>(left.count() / 1000000), static_cast<long>(left.count() % 1000000)};
        ok = select(0, nullptr, &w, &e, &tv) > 0 && FD_ISSET(s, &w);
      }
    }
    closesocket(s);
  }
  freeaddrinfo(res);
  return ok;
}

}  // namespace orv::platform
