#pragma once
// A raw HTTP/1.1 client over one loopback connection, for requests no HTTP
// library would send. Every wait has a deadline.
#include <utility>  // before Boost 1.74's awaitable.hpp, which uses std::exchange without it
#include <boost/asio.hpp>

#include <algorithm>
#include <charconv>
#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

namespace orv::testing {

namespace asio = boost::asio;

struct RawReply {
  int status = 0;
  std::string head;  // status line and header fields
  std::string body;

  // The first value of `name` as written (exact letter case of the name
  // ignored).
  std::string header(std::string_view name) const {
    size_t pos = head.find("\r\n");
    while (pos != std::string::npos && pos + 2 < head.size()) {
      const size_t end = head.find("\r\n", pos + 2);
      const std::string_view line = std::string_view(head).substr(pos + 2, end - pos - 2);
      const size_t colon = line.find(':');
      if (colon == name.size() && std::equal(name.begin(), name.end(), line.begin(), [](char a, char b) {
            return std::tolower(static_cast<unsigned char>(a)) == std::tolower(static_cast<unsigned char>(b));
          })) {
        std::string_view v = line.substr(colon + 1);
        while (!v.empty() && v.front() == ' ') v.remove_prefix(1);
        return std::string(v);
      }
      pos = end;
    }
    return {};
  }
};

class RawConn {
 public:
  using ms = std::chrono::milliseconds;

  explicit RawConn(int port, ms limit = std::chrono::seconds(10)) : sock_(ioc_) {
    const asio::ip::tcp::endpoint ep(asio::ip::address_v4::loopback(), static_cast<uint16_t>(port));
    boost::system::error_code ec = asio::error::timed_out;
    sock_.async_connect(ep, [&](const boost::system::error_code& e) { ec = e; });
    runFor(limit);
    connected_ = !ec;
  }

  bool connected() const { return connected_; }

  bool send(std::string_view data, ms limit = std::chrono::seconds(10)) {
    boost::system::error_code ec = asio::error::timed_out;
    asio::async_write(sock_, asio::buffer(data.data(), data.size()), [&](const boost::system::error_code& e, size_t) { ec = e; });
    runFor(limit);
    return !ec;
  }

  // Reads one reply: the header, then a body of its Content-Length (none
  // for the reply to a HEAD request). Empty when the connection ends or the
  // deadline passes first.
  std::optional<RawReply> readReply(bool toHead = false, ms limit = std::chrono::seconds(10)) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    size_t headEnd;
    while ((headEnd = in_.find("\r\n\r\n")) == std::string::npos) {
      if (!readSome(deadline)) return std::nullopt;
    }
    RawReply r;
    r.head = in_.substr(0, headEnd + 2);
    const std::string_view statusLine = r.head;
    if (statusLine.size() < 12) return std::nullopt;
    std::from_chars(statusLine.data() + 9, statusLine.data() + 12, r.status);
    size_t length = 0;
    const std::string cl = r.header("Content-Length");
    if (!toHead) std::from_chars(cl.data(), cl.data() + cl.size(), length);
    while (in_.size() < headEnd + 4 + length) {
      if (!readSome(deadline)) return std::nullopt;
    }
    r.body = in_.substr(headEnd + 4, length);
    in_.erase(0, headEnd + 4 + length);
    return r;
  }

  // True once the server has closed the connection (end of stream or reset)
  // within the limit; bytes that arrive before are kept for readReply.
  bool waitClosed(ms limit = std::chrono::seconds(10)) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
      if (!readSome(deadline)) return closed_;
    }
    return false;
  }

  // Sends `head`, then `chunk` as chunked body pieces until a reply arrives,
  // `maxBytes` are sent or the limit passes. Returns the body bytes sent.
  size_t streamChunkedUntilReply(const std::string& head, const std::string& chunk, size_t maxBytes,
                                 ms limit = std::chrono::seconds(60)) {
    char hex[32];
    const auto [end, ec] = std::to_chars(hex, hex + sizeof hex, chunk.size(), 16);
    const size_t framing = static_cast<size_t>(end - hex) + 4;
    const size_t sent = streamUntilReply(head, std::string(hex, end) + "\r\n" + chunk + "\r\n", maxBytes, limit);
    return sent / (chunk.size() + framing) * chunk.size();
  }

  // Sends `head`, then `piece` again and again until a reply arrives, about
  // `maxBytes` are sent or the limit passes. Returns the bytes of the pieces
  // the server took.
  size_t streamUntilReply(const std::string& head, const std::string& piece, size_t maxBytes,
                          ms limit = std::chrono::seconds(60)) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    sock_.non_blocking(true);
    std::string out = head;
    size_t headLeft = head.size();
    size_t sent = 0;
    char buf[4096];
    while (std::chrono::steady_clock::now() < deadline) {
      boost::system::error_code rec;
      const size_t got = sock_.read_some(asio::buffer(buf), rec);
      if (!rec && got > 0) {
        in_.append(buf, got);
        break;
      }
      if (rec && rec != asio::error::would_block) break;
      if (out.empty()) {
        if (sent >= maxBytes) break;
        out = piece;
      }
      boost::system::error_code wec;
      const size_t n = sock_.write_some(asio::buffer(out), wec);
      if (wec && wec != asio::error::would_block) break;
      const size_t ofHead = std::min(n, headLeft);
      headLeft -= ofHead;
      sent += n - ofHead;
      out.erase(0, n);
      if (n == 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    sock_.non_blocking(false);
    return sent;
  }

 private:
  void runFor(ms limit) {
    ioc_.restart();
    ioc_.run_for(limit);
    if (!ioc_.stopped()) {
      boost::system::error_code ignored;
      sock_.cancel(ignored);
      ioc_.restart();
      ioc_.run();
    }
  }

  bool readSome(std::chrono::steady_clock::time_point deadline) {
    const auto now = std::chrono::steady_clock::now();
    if (now >= deadline) return false;
    char buf[16384];
    boost::system::error_code ec = asio::error::timed_out;
    size_t n = 0;
    sock_.async_read_some(asio::buffer(buf), [&](const boost::system::error_code& e, size_t k) {
      ec = e;
      n = k;
    });
    runFor(std::chrono::duration_cast<ms>(deadline - now));
    in_.append(buf, n);
    if (ec && ec != asio::error::timed_out && ec != asio::error::operation_aborted) closed_ = true;
    return !ec;
  }

  asio::io_context ioc_;
  asio::ip::tcp::socket sock_;
  std::string in_;
  bool connected_ = false;
  bool closed_ = false;
};

}  // namespace orv::testing
