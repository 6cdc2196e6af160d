#pragma once
// The Asio pieces orv-proxy is written with (Boost.Asio, the one the agent's
// HTTP server uses too): one coroutine per connection, operations that hand
// back their error code instead of throwing.
//
// <utility> first: Boost 1.74's awaitable.hpp uses std::exchange without
// including it.
#include <utility>

#include <boost/asio.hpp>

namespace orv::proxy {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using error_code = boost::system::error_code;

// Completion token for co_await that stores the operation's error in `ec`
// and still hands back its other results (bytes moved before a failure).
inline auto nothrow(error_code& ec) { return asio::redirect_error(asio::use_awaitable, ec); }

}  // namespace orv::proxy
