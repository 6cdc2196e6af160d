#pragma once
// A DNS server on 127.0.0.1 (UDP, port 0) for the resolver's tests. It
// answers A and AAAA questions from a table, or with a chosen failure, or not
// at all, and counts the questions it was asked.
#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace orv::testsupport {

class DnsResponder {
 public:
  enum class Mode { answer, servfail, refused, nxdomain, silent };

  explicit DnsResponder(Mode mode = Mode::answer);
  ~DnsResponder();
  DnsResponder(const DnsResponder&) = delete;
  DnsResponder& operator=(const DnsResponder&) = delete;

  // "127.0.0.1:PORT"
  std::string address() const;
  // Addresses (IPv4 or IPv6 text) for a name, matched without regard to case
  // as DNS servers do.
  void set(const std::string& name, std::vector<std::string> addresses);
  void setMode(Mode mode) { mode_ = mode; }
  // Questions received for `name` (any type, any case), and in total.
  int asked(const std::string& name) const;
  int askedTotal() const { return total_.load(); }
  // Question names in arrival order, as received.
  std::vector<std::string> log() const;

  // A process-wide sequence shared by all responders, so tests can tell in
  // which order several servers were asked.
  int firstSeq() const { return firstSeq_.load(); }

 private:
  void serve();
  std::string handle(const std::string& query);

  // The socket and its loop, out of this header: the programs that include
  // it may be written with another Asio than this file.
  struct Net;
  std::unique_ptr<Net> net_;
  std::atomic<Mode> mode_;
  std::atomic<int> total_{0};
  std::atomic<int> firstSeq_{0};
  mutable std::mutex mu_;
  std::map<std::string, std::vector<std::string>> table_;
  std::map<std::string, int> counts_;
  std::vector<std::string> log_;
  std::thread thread_;
};

}  // namespace orv::testsupport
