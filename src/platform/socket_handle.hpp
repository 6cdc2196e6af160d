#pragma once
// The operating system's handle of an open socket, as libraries hand it out
// (Asio's native_handle(), c-ares' ares_socket_t): a descriptor on POSIX, a
// SOCKET on Windows. Wide enough for both.
#include <cstdint>

namespace orv::platform {

using NativeSocket = std::intptr_t;

}  // namespace orv::platform
