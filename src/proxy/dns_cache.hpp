#pragma once
// Answers of successful lookups, kept for 60 seconds whatever the records'
// own TTL, by the name exactly as requested.
#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>

#include "proxy/tcp.hpp"

namespace orv::proxy {

// Lifetime of a cached answer.
inline constexpr std::chrono::seconds kDnsCacheLifetime{60};

// Safe from every event loop at once: one lock, held only for a single read
// or write. Times come from the caller (its owner's clock).
class DnsCache {
 public:
  using time_point = std::chrono::steady_clock::time_point;

  // The answer for `host` if it is still fresh at `now`.
  std::shared_ptr<const IpList> get(const std::string& host, time_point now) const;
  // Stores an answer from `now` on, replacing any entry of `host`. Once the
  // table is large, expired entries are dropped first so that a public
  // server fed endless distinct names keeps only what is still fresh.
  void put(const std::string& host, IpList ips, time_point now);
  // Entries in the table, fresh or expired.
  size_t size() const;
  void clear();

 private:
  // Below this many entries the table is never swept.
  static constexpr size_t kSweepFloor = 4096;

  struct Entry {
    std::shared_ptr<const IpList> ips;  // never empty, never modified once stored
    time_point expires;
  };
  mutable std::mutex mu_;
  std::unordered_map<std::string, Entry> entries_;
  size_t sweepAt_ = kSweepFloor;
};

}  // namespace orv::proxy
