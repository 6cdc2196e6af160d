#pragma once
// Small network probes.
#include <chrono>
#include <functional>
#include <string>

#include "platform/socket_handle.hpp"

namespace orv::platform {

// Whether something accepts TCP connections at host:port within `limit`
// (the connection is closed at once).
bool tcpAccepts(const std::string& hostport, std::chrono::milliseconds limit);

// One connection attempt: address, time limit of the attempt -> whether it
// was accepted. tcpAccepts, or a test's stand-in.
using AcceptProbe = std::function<bool(const std::string& hostport, std::chrono::milliseconds limit)>;

// Whether `hostport` accepts a TCP connection before `timeout` ends: an
// attempt of at most 300 ms through `probe`, then `period` of rest, until
// one succeeds or the time is up (a positive timeout always gets its first
// attempt; the clock is monotonic). For a program just started that has yet
// to open its listener.
bool waitForPort(const std::string& hostport, std::chrono::milliseconds timeout, const AcceptProbe& probe = tcpAccepts,
                 std::chrono::milliseconds period = std::chrono::milliseconds(250));

// A second handle to the same open socket (closed on exec), so that several
// event loops can each wait on one listening socket; -1 where the system
// cannot share a socket that way or has no handles left.
NativeSocket duplicateSocket(NativeSocket s);
void closeSocket(NativeSocket s);

// Acknowledges what the connection has received now instead of after the
// system's delayed-acknowledgement wait. For a server that has read a
// request's head and waits for its body: a client that wrote the two
// separately with Nagle's algorithm on holds the body until the head is
// acknowledged. A no-op where the system has no such control.
void acknowledgeNow(NativeSocket s);

// Leaves "would block" as this thread's last socket error (errno on POSIX,
// WSAGetLastError on Windows), as a socket call that found nothing to do
// would: for libraries that take socket calls of ours and read that error.
void setSocketErrorWouldBlock();

// Backend of tcpAccepts: whether a TCP connection to one of the addresses of
// host and numeric port is established before `deadline`, trying them in turn.
bool tcpConnectsBefore(const std::string& host, const std::string& port,
                       std::chrono::steady_clock::time_point deadline);

}  // namespace orv::platform
