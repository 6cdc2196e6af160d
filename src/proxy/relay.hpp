#pragma once
// The byte relay between two connections: one copy task per direction, each
// ending its destination's sending side when its source ends, so one
// direction can finish while the other keeps flowing.
//
// On Linux the bytes move socket to pipe to socket with splice(2) and never
// enter user space; elsewhere (or when switched off) they are copied through
// a small buffer. A direction holds its pipe or buffer only while data
// moves, so an idle relayed connection costs its two sockets and nothing
// more; when no pipe can be made the direction copies through a buffer.
#include "proxy/asio.hpp"

namespace orv::proxy {

// Relays between `a` and `b` and closes both once both directions have
// ended. One direction runs in the calling task, which this returns to when
// that direction has ended; the other runs as a task of its own on the same
// executor. `splice` is honoured only where the system can splice; without
// it the relay copies through user space.
asio::awaitable<void> pipe(tcp::socket a, tcp::socket b, bool splice);

}  // namespace orv::proxy
