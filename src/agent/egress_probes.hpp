#pragma once
// The lookup services asked by detectEgress and their reply parsers.
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agent/egress.hpp"
#include "common/error.hpp"
#include "platform/process.hpp"

namespace orv::agent {

// What one probe yields: an address record (its ip may be empty when the
// service did not say) or the error.
using ProbeResult = Result<EgressInfo>;

struct EgressProbe {
  std::string url;
  std::function<ProbeResult(std::string_view body)> parse;
};

// The four lookups in order: ip-api (plain http), ip.sb geoip, ipinfo, ipify.
// Each reader yields the address in its usual text form (a value that is not
// an IP address fails the look) and the ISO country code where the service
// gives one.
const std::vector<EgressProbe>& egressProbes();

// Label: empty without a country, else country · city, country · region, or
// the country alone.
EgressInfo newEgressInfo(const std::string& ip, const std::string& country, const std::string& region,
                         const std::string& city);

ProbeResult parseIPAPIEgress(std::string_view body);
ProbeResult parseGeoIPEgress(std::string_view body);
ProbeResult parseIPInfoEgress(std::string_view body);
ProbeResult parseIPifyEgress(std::string_view body);

// The curl runs of one detection, so the ones still going can be ended once
// another lookup has answered, or once they overstay the detection's bound.
class CurlRuns {
 public:
  void add(const std::shared_ptr<platform::Process>& p);
  void remove(const std::shared_ptr<platform::Process>& p);
  void cancel();
  // Ends the runs still going because the detection's time is up; their
  // failure then says so.
  void endOverdue(std::chrono::milliseconds bound);
  // The bound the runs were ended for, or zero.
  std::chrono::milliseconds overdue() const;

 private:
  mutable std::mutex mu_;
  bool cancelled_ = false;
  std::chrono::milliseconds overdue_{0};
  std::vector<std::shared_ptr<platform::Process>> running_;
};

// How long one detection waits for its curl runs. curl keeps its own limit of
// 8 seconds; this one catches a run that hangs before curl's own limit
// applies and would otherwise hold the detection, and every exit check queued
// behind it, for good.
inline constexpr std::chrono::milliseconds kDetectionBound{15000};

// The most a lookup reply may hold. The services answer a few hundred bytes;
// one that sends more (or streams without end) is not a lookup service, and
// neither curl nor the agent reads past this.
inline constexpr size_t kLookupReplyLimit = 64 * 1024;

// Runs curl with --socks5-hostname `socks` for `url` (8 seconds at most) and
// returns what it printed; a failed run gives "curl via socks failed: ...",
// and a reply above kLookupReplyLimit "curl via socks failed: reply larger
// than 65536 bytes", after reading no more than that.
Result<std::string> curlThroughSocks(const std::string& socks, const std::string& url, CurlRuns* runs = nullptr);

// detectEgress over any probe table and fetch function.
Result<EgressInfo> detectEgressWith(const std::string& socks, const std::vector<EgressProbe>& probes,
                                    const std::function<Result<std::string>(const std::string&, const std::string&,
                                                                            CurlRuns*)>& fetch,
                                    std::chrono::milliseconds bound = kDetectionBound);

}  // namespace orv::agent
