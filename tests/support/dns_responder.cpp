/*
 * Runs a small UDP name server on its own thread, from construction to destruction. The thread
 * takes one datagram at a time, parses its question, records it and sends back whatever reply was
 * built, an empty one meaning no reply. Tests change the table and read the counts from other
 * threads, so those and the log are guarded by one mutex, while the mode and the totals are
 * atomics.
 */
#include "dns_responder.hpp"

#include <utility>  // before Boost 1.74's awaitable.hpp, which uses std::exchange without it
#include <boost/asio.hpp>

#include <algorithm>
#include <cctype>

namespace orv::testsupport {

namespace asio = boost::asio;

namespace {

// Incremented before use, so the first question gets 1 and 0 stays free to mean "not asked yet" in
// firstSeq_.
std::atomic<int> globalSeq{0};

std::string lower(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return s;
}

void put16(std::string& out, unsigned v) {
  out.push_back(static_cast<char>((v >> 8) & 0xFF));
  out.push_back(static_cast<char>(v & 0xFF));
}

}  // namespace

// The socket is built from io, so io has to be declared first. Port 0 lets the system pick a free
// port, which address() reads back.
struct DnsResponder::Net {
  asio::io_context io;
  asio::ip::udp::socket socket{io, asio::ip::udp::endpoint(asio::ip::make_address("127.0.0.1"), 0)};
};

DnsResponder::DnsResponder(Mode mode) : net_(std::make_unique<Net>()), mode_(mode) {
  thread_ = std::thread([this] { serve(); });
}

DnsResponder::~DnsResponder() {
  // A datagram of one byte tells the loop to end.
  asio::ip::udp::socket poke(net_->io, asio::ip::udp::v4());
  poke.send_to(asio::buffer("\0", 1), net_->socket.local_endpoint());
  // Joined here because the loop uses the socket and the tables, which are destroyed after this
  // body.
  thread_.join();
}

std::string DnsResponder::address() const { return "127.0.0.1:" + std::to_string(net_->socket.local_endpoint().port()); }

void DnsResponder::set(const std::string& name, std::vector<std::string> addresses) {
  std::lock_guard lock(mu_);
  table_[lower(name)] = std::move(addresses);
}

int DnsResponder::asked(const std::string& name) const {
  std::lock_guard lock(mu_);
  const auto it = counts_.find(lower(name));
  return it == counts_.end() ? 0 : it->second;
}

std::vector<std::string> DnsResponder::log() const {
  std::lock_guard lock(mu_);
  return log_;
}

void DnsResponder::serve() {
  char buf[1500];
  for (;;) {
    asio::ip::udp::endpoint from;
    boost::system::error_code ec;
    const size_t n = net_->socket.receive_from(asio::buffer(buf), from, 0, ec);
    if (ec) continue;
    // A DNS header alone takes 12 bytes, so a single byte cannot be a real question.
    if (n == 1) return;
    const std::string answer = handle(std::string(buf, n));
    if (!answer.empty()) net_->socket.send_to(asio::buffer(answer), from, 0, ec);
  }
}

std::string DnsResponder::handle(const std::string& q) {
  if (q.size() < 12) return {};
  // The question: labels up to the root, then type and class.
  std::string name;
  // Each label is a length byte and its text: 1 'a' 2 'bc' 0 moves pos 12, 14, 17 and yields
  // "a.bc".
  size_t pos = 12;
  while (pos < q.size() && q[pos] != 0) {
    const size_t len = static_cast<uint8_t>(q[pos]);
    if (!name.empty()) name += '.';
    name += q.substr(pos + 1, len);
    pos += len + 1;
  }
  pos += 1;
  if (pos + 4 > q.size()) return {};
  const unsigned qtype = (static_cast<uint8_t>(q[pos]) << 8) | static_cast<uint8_t>(q[pos + 1]);
  const std::string question = q.substr(12, pos + 4 - 12);

  int seq = ++globalSeq;
  int expected = 0;
  // Succeeds only while firstSeq_ is still 0, so later questions leave it alone.
  firstSeq_.compare_exchange_strong(expected, seq);
  ++total_;
  std::vector<std::string> addrs;
  {
    std::lock_guard lock(mu_);
    // Counted before the mode is looked at, so silent and failing servers record their questions
    // too.
    ++counts_[lower(name)];
    log_.push_back(name);
    if (auto it = table_.find(lower(name)); it != table_.end()) addrs = it->second;
  }

  const Mode mode = mode_.load();
  if (mode == Mode::silent) return {};
  unsigned rcode = 0;
  if (mode == Mode::servfail) rcode = 2;
  if (mode == Mode::refused) rcode = 5;
  // A name with only IPv4 addresses asked for AAAA keeps code 0 and gets an empty answer, not "no
  // such name".
  if (mode == Mode::nxdomain || (mode == Mode::answer && addrs.empty())) rcode = 3;

  std::vector<std::string> records;
  if (rcode == 0) {
    for (const auto& a : addrs) {
      boost::system::error_code ec;
      const auto ip = asio::ip::make_address(a, ec);
      if (ec) continue;
      std::string rdata;
      if (ip.is_v4() && qtype == 1) {
        for (auto b : ip.to_v4().to_bytes()) rdata.push_back(static_cast<char>(b));
      } else if (ip.is_v6() && qtype == 28) {
        for (auto b : ip.to_v6().to_bytes()) rdata.push_back(static_cast<char>(b));
      } else {
        continue;
      }
      // A compression pointer to offset 12, where the copied question begins.
      std::string rr("\xC0\x0C", 2);  // the name of the question
      put16(rr, qtype);
      put16(rr, 1);                // IN
      // The explicit length keeps the leading zero bytes, which would otherwise end the string.
      rr += std::string("\0\0\x0E\x10", 4);  // TTL 3600
      put16(rr, static_cast<unsigned>(rdata.size()));
      rr += rdata;
      records.push_back(rr);
    }
  }
  std::string out;
  out += q.substr(0, 2);  // ID
  out.push_back(static_cast<char>(0x81));  // QR, RD
  out.push_back(static_cast<char>(0x80 | rcode));  // RA, RCODE
  put16(out, 1);
  put16(out, static_cast<unsigned>(records.size()));
  put16(out, 0);
  put16(out, 0);
  out += question;
  for (const auto& rr : records) out += rr;
  return out;
}

}  // namespace orv::testsupport
