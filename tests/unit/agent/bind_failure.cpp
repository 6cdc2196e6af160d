/*
 * Opens a TCP acceptor for the address family of host and binds it to port 0, returning the first
 * error's text or "bound".
 */
#include "bind_failure.hpp"

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

namespace orv::agent {

std::string bindFailure(const std::string& host) {
  boost::asio::io_context io;
  boost::asio::ip::tcp::acceptor acceptor(io);
  const boost::asio::ip::tcp::endpoint ep(boost::asio::ip::make_address(host), 0);
  boost::system::error_code ec;
  acceptor.open(ep.protocol(), ec);
  // Binding is tried only after a successful open, so ec keeps the earlier failure.
  if (!ec) acceptor.bind(ep, ec);
  return ec ? ec.message() : "bound";
}

}  // namespace orv::agent
