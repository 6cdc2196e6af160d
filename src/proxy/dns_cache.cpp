#include "proxy/dns_cache.hpp"

#include <algorithm>

namespace orv::proxy {

std::shared_ptr<const IpList> DnsCache::get(const std::string& host, time_point now) const {
  std::lock_guard lock(mu_);
  const auto it = entries_.find(host);
  if (it == entries_.end() || !(now < it->second.expires)) return nullptr;
  return it->second.ips;
}

void DnsCache::put(const std::string& host, IpList ips, time_point now) {
  auto shared = std::make_shared<const IpList>(std::move(ips));
  std::lock_guard lock(mu_);
  if (entries_.size() >= sweepAt_) {
    std::erase_if(entries_, [now](const auto& kv) { return !(now < kv.second.expires); });
    // Fresh entries stay; sweep again only once the table has doubled, so
    // the cost of sweeping stays proportional to the inserts.
    sweepAt_ = std::max(kSweepFloor, entries_.size() * 2);
  }
  entries_[host] = Entry{std::move(shared), now + kDnsCacheLifetime};
}

size_t DnsCache::size() const {
  std::lock_guard lock(mu_);
  return entries_.size();
}

void DnsCache::clear() {
  std::lock_guard lock(mu_);
  entries_.clear();
  sweepAt_ = kSweepFloor;
}

}  // namespace orv::proxy
