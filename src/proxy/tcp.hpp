#pragma once
// TCP connect with a time limit and listening on host:port texts.
#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "common/error.hpp"
#include "proxy/asio.hpp"

namespace orv::proxy {

// Connects to one address. Errors read "dial tcp ADDR: reason" ("i/o timeout"
// when the limit passed first).
asio::awaitable<Result<tcp::socket>> dialEndpoint(tcp::endpoint ep, std::chrono::milliseconds limit);

// The pause before the next address is tried while earlier attempts are
// still pending (the "connection attempt delay" of fast fallback).
inline constexpr std::chrono::milliseconds kAttemptStagger{250};

// Connects to the first of `eps` that answers, by fast fallback (RFC 8305):
// the addresses, families interleaved starting with the first one's, are
// tried in turn, the next one as soon as the previous attempt failed or
// `kAttemptStagger` after it started; the first connection made wins and the
// others are abandoned. Each attempt may take `perAttempt`, and all of it
// ends at `deadline`, then failing with "dial tcp NAME: i/o timeout". When
// every attempt failed first, the error is that of the last address tried.
// Runs on a loop served by one thread.
asio::awaitable<Result<tcp::socket>> dialEndpoints(std::vector<tcp::endpoint> eps, std::string name,
                                                   std::chrono::steady_clock::time_point deadline,
                                                   std::chrono::milliseconds perAttempt);

// Connects to "host:port"; a host that is not an IP literal is looked up with
// the system's resolver and its addresses are tried by fast fallback, all
// within the one limit.
asio::awaitable<Result<tcp::socket>> dialHostPort(std::string hostport, std::chrono::milliseconds limit);

// The addresses a name stands for.
using IpList = std::vector<asio::ip::address>;

// An IP literal (IPv4 or IPv6 text, no brackets), if `host` is one.
std::optional<asio::ip::address> parseIpLiteral(const std::string& host);

// A listening socket on "host:port"; an empty host means every interface
// (IPv6 and IPv4 where the system has both). The error reads like the
// system's ("bind: Address already in use").
Result<tcp::acceptor> listenTcp(asio::io_context& io, const std::string& addr);

// "127.0.0.1:1080", "[::1]:1080".
std::string endpointText(const tcp::endpoint& ep);

}  // namespace orv::proxy
