/*
 * Finds the public exit address by asking several lookup services at once, with one curl process
 * for each through the SOCKS5 listener. detectEgressWith starts a thread per probe that fetches,
 * parses and queues its result in a shared Detection, while the caller takes results as they
 * arrive until one has an IP. CurlRuns is shared between the threads and the caller, so that curl
 * processes still going can be killed after a win or at the time limit. The threads are joined
 * before the call returns, so none outlives the data it refers to.
 */
#include "agent/egress.hpp"

#include <fmt/format.h>

#include <array>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <optional>
#include <thread>

#include "agent/egress_probes.hpp"
#include "common/text.hpp"
#include "platform/env.hpp"
#include "platform/process.hpp"

namespace orv::agent {
namespace {

// Decodes `body` as one JSON object and reads the named text members.
template <size_t N>
Error readTextMembers(std::string_view body, const std::array<std::pair<const char*, std::string*>, N>& members) {
  auto doc = json::parseObject(body, "object");
  if (!doc) return doc.error();
  for (const auto& [key, out] : members) {
    // Members before the failing one are already written, so callers must not use the outputs
    // after an error.
    if (Error e = json::readField(*doc, key, *out)) return e;
  }
  return {};
}

// The shared state of one detection: results as they come in, and the curl
// runs still going, so that the losers can be ended once there is a winner.
struct Detection {
  // Guards the queue. Fetching and parsing run outside it, so a slow probe does not hold up the
  // others.
  std::mutex mu;
  std::condition_variable cv;
  std::deque<ProbeResult> results;
  bool done = false;
};

}  // namespace

json::Ordered toJson(const EgressInfo& e) {
  json::Ordered j = json::Ordered::object();
  j["ip"] = e.ip;
  j["country"] = e.country;
  j["region"] = e.region;
  j["city"] = e.city;
  j["label"] = e.label;
  return j;
}

EgressInfo newEgressInfo(const std::string& ip, const std::string& country, const std::string& region,
                         const std::string& city) {
  EgressInfo e{ip, country, region, city, {}};
  if (country.empty()) return e;
  // " · " (blank, U+00B7, blank) between the country and the finer place.
  const std::string sep = " \xC2\xB7 ";
  // The city goes before the region: Japan, Kanto, Tokyo gives "Japan · Tokyo", and without the
  // city "Japan · Kanto".
  if (!city.empty()) {
    e.label = country + sep + city;
  } else if (!region.empty()) {
    e.label = country + sep + region;
  } else {
    e.label = country;
  }
  return e;
}

ProbeResult parseIPAPIEgress(std::string_view body) {
  std::string status, message, country, regionName, city, query;
  const std::array<std::pair<const char*, std::string*>, 6> members{{{"status", &status},
                                                                      {"message", &message},
                                                                      {"country", &country},
                                                                      {"regionName", &regionName},
                                                                      {"city", &city},
                                                                      {"query", &query}}};
  if (Error e = readTextMembers(body, members)) return Error::wrap("parse ip-api response", e);
  // The service reports a failed lookup inside the body, so this is tested before the place is
  // used.
  if (status != "success") return Error::make(message.empty() ? "egress lookup failed" : message);
  return newEgressInfo(query, country, regionName, city);
}

namespace {
// Serves two services whose replies use the same member names; `service` appears only in the error
// text. An empty ip is no error here, as detectEgressWith passes over such an answer.
ProbeResult parsePlaceReply(std::string_view body, const char* service) {
  std::string ip, country, region, city;
  const std::array<std::pair<const char*, std::string*>, 4> members{
      {{"ip", &ip}, {"country", &country}, {"region", &region}, {"city", &city}}};
  if (Error e = readTextMembers(body, members)) {
    return Error::wrap(fmt::format("parse {} response", service), e);
  }
  return newEgressInfo(ip, country, region, city);
}
}  // namespace

ProbeResult parseGeoIPEgress(std::string_view body) { return parsePlaceReply(body, "ip.sb geoip"); }
ProbeResult parseIPInfoEgress(std::string_view body) { return parsePlaceReply(body, "ipinfo"); }

ProbeResult parseIPifyEgress(std::string_view body) {
  std::string ip;
  const std::array<std::pair<const char*, std::string*>, 1> members{{{"ip", &ip}}};
  if (Error e = readTextMembers(body, members)) return Error::wrap("parse ipify response", e);
  // This service gives the address alone, so country and label stay empty. exitMoved allows for
  // that and then compares just the IP.
  EgressInfo info;
  info.ip = ip;
  return info;
}

const std::vector<EgressProbe>& egressProbes() {
  // The order decides which lookup starts first, not which answer wins.
  static const std::vector<EgressProbe> probes{
      {"http://ip-api.com/json/?fields=status,message,country,regionName,city,query", parseIPAPIEgress},
      {"https://api.ip.sb/geoip", parseGeoIPEgress},
      {"https://ipinfo.io/json", parseIPInfoEgress},
      {"https://api.ipify.org/?format=json", parseIPifyEgress},
  };
  return probes;
}

Result<std::string> curlThroughSocks(const std::string& socks, const std::string& url, CurlRuns* runs) {
  // --socks5-hostname leaves resolving the service's name to the proxy, so the lookup does not
  // depend on local DNS. Without --fail curl also succeeds on an HTTP error status, so the parsers
  // must cope with error pages.
  platform::ProcessSpec spec = platform::commandFor(
      "curl" + std::string(platform::kExeSuffix), {"--silent", "--show-error", "--max-time", "8", "--socks5-hostname", socks, url});
  spec.searchPath = true;
  spec.out = platform::Stdio::capture;
  spec.err = platform::Stdio::capture;
  spec.hidden = true;
  auto started = platform::Process::start(spec);
  if (!started) return Error::make("curl via socks failed: " + started.error().message());
  auto proc = std::make_shared<platform::Process>(std::move(started).value());
  // Registered before the reading below, which lasts as long as curl does: cancel() can end only
  // the runs it knows.
  if (runs != nullptr) runs->add(proc);
  // Read before waiting: a child blocked on a full pipe would never exit.
  auto out = proc->readOutput();
  auto status = proc->wait();
  if (runs != nullptr) runs->remove(proc);
  const std::string captured = out ? *out : std::string();
  // A run that succeeded counts even if the time limit has passed meanwhile.
  if (status && status->success()) return captured;
  // Asked before the output is used, since a killed curl may have printed nothing that explains
  // the failure. After a plain cancel() the bound is still zero and this is skipped.
  if (runs != nullptr && runs->overdue().count() > 0) {
    return Error::make("curl via socks failed: no answer within " + shortDuration(runs->overdue()));
  }
  std::string message(trimSpace(captured));
  if (message.empty()) message = status ? status->describe() : status.error().message();
  return Error::make("curl via socks failed: " + message);
}

void CurlRuns::add(const std::shared_ptr<platform::Process>& p) {
  std::lock_guard lock(mu_);
  // Tested under the lock that cancel() holds, so a run started late is either in the list when
  // cancel() goes through it or ended here.
  if (cancelled_) {
    (void)p->kill();
    return;
  }
  running_.push_back(p);
}

void CurlRuns::remove(const std::shared_ptr<platform::Process>& p) {
  std::lock_guard lock(mu_);
  // Does nothing for a run that add() killed and never listed.
  std::erase(running_, p);
}

void CurlRuns::cancel() {
  std::lock_guard lock(mu_);
  cancelled_ = true;
  // Only kills. The thread that started the process still waits for it and removes it.
  for (auto& p : running_) (void)p->kill();
}

void CurlRuns::endOverdue(std::chrono::milliseconds bound) {
  {
    // Set before the kills, so a thread whose curl is ended finds the reason already there. The
    // lock is released first because cancel() takes the same mutex.
    std::lock_guard lock(mu_);
    overdue_ = bound;
  }
  cancel();
}

std::chrono::milliseconds CurlRuns::overdue() const {
  std::lock_guard lock(mu_);
  return overdue_;
}

Result<EgressInfo> detectEgressWith(const std::string& socks, const std::vector<EgressProbe>& probes,
                                    const std::function<Result<std::string>(const std::string&, const std::string&,
                                                                            CurlRuns*)>& fetch,
                                    std::chrono::milliseconds bound) {
  // d and runs are declared before tasks, so they are destroyed after the threads have been
  // joined, on an early exit too.
  Detection d;
  CurlRuns runs;
  std::vector<std::jthread> tasks;
  tasks.reserve(probes.size());
  for (const auto& probe : probes) {
    tasks.emplace_back([&d, &runs, &socks, &probe, &fetch] {
      auto body = fetch(socks, probe.url, &runs);
      ProbeResult r = body ? probe.parse(*body) : ProbeResult(body.error());
      {
        std::lock_guard lock(d.mu);
        d.results.push_back(std::move(r));
      }
      d.cv.notify_all();
    });
  }

  std::optional<EgressInfo> winner;
  Error lastErr;
  {
    const auto deadline = std::chrono::steady_clock::now() + bound;
    const auto arrived = [&] { return !d.results.empty(); };
    std::unique_lock lock(d.mu);
    // Each thread queues one result, failure included, so this never waits for more than can come.
    for (size_t taken = 0; taken < probes.size() && !winner; ++taken) {
      if (!d.cv.wait_until(lock, deadline, arrived)) {
        // Time is up: the runs still going are ended and report so.
        lock.unlock();
        // Called without the lock, so threads can queue results while the kills go out. The wait
        // that follows has no deadline: it counts on an ended run to report.
        runs.endOverdue(bound);
        lock.lock();
        d.cv.wait(lock, arrived);
      }
      ProbeResult r = std::move(d.results.front());
      d.results.pop_front();
      if (!r) {
        // The failure that arrived last is the one reported if nobody wins. An answer without an
        // IP leaves it unchanged.
        lastErr = r.error();
      } else if (!r->ip.empty()) {
        winner = std::move(r).value();
      }
    }
  }
  // The slower lookups no longer matter: end their curl runs rather than
  // letting them run out their time limit.
  if (winner) runs.cancel();
  // Joins the threads. Without the cancel() before it, a win would still wait for the slowest
  // curl.
  tasks.clear();
  if (winner) return *winner;
  if (lastErr) return lastErr;
  // Reached when the replies could be read but none named an IP, or when there were no probes.
  return Error::make("egress lookup failed");
}

Result<EgressInfo> detectEgress(const std::string& socksAddr) {
  return detectEgressWith(socksAddr, egressProbes(), curlThroughSocks);
}

}  // namespace orv::agent
