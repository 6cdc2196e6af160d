#pragma once
// The Asio pieces orv-proxy is written with: one coroutine per connection,
// operations that hand back their error code instead of throwing.
#include <asio.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/experimental/awaitable_operators.hpp>

namespace orv::proxy {

using tcp = asio::ip::tcp;

// Completion token for co_await that yields (error_code, results...) tuples.
inline constexpr auto useNothrow = asio::experimental::as_tuple(asio::use_awaitable);

}  // namespace orv::proxy
