#include "agent/egress.hpp"

#include <fmt/format.h>

#include <boost/asio/ip/address.hpp>

#include <array>
#include <charconv>
#include <cmath>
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

// Decodes `body` as one JSON object and reads the named text members. A
// reply larger than any lookup service's answer is refused unread.
template <size_t N>
Result<json::Value> readTextMembers(std::string_view body,
                                    const std::array<std::pair<const char*, std::string*>, N>& members) {
  if (body.size() > kLookupReplyLimit) {
    return Error::make(fmt::format("reply larger than {} bytes", kLookupReplyLimit));
  }
  auto doc = json::parseObject(body, "object");
  if (!doc) return doc.error();
  for (const auto& [key, out] : members) {
    if (Error e = json::readField(*doc, key, *out)) return e;
  }
  return doc;
}

// A number member, when it is one.
std::optional<double> numberMember(const json::Value& doc, std::string_view key) {
  const json::Value* v = json::findMember(doc, key);
  if (v == nullptr || !v->is_number()) return std::nullopt;
  return v->get<double>();
}

// "35.6895,139.6917" (ipinfo's "loc").
std::pair<std::optional<double>, std::optional<double>> coordinatesText(const std::string& text) {
  const auto comma = text.find(',');
  if (comma == std::string::npos) return {};
  const auto number = [](std::string_view t) -> std::optional<double> {
    double v = 0;
    const auto [end, ec] = std::from_chars(t.data(), t.data() + t.size(), v);
    if (ec != std::errc() || end != t.data() + t.size() || t.empty()) return std::nullopt;
    return v;
  };
  return {number(std::string_view(text).substr(0, comma)), number(std::string_view(text).substr(comma + 1))};
}

// Keeps the time zone and the coordinates where they are well formed: both
// coordinates, finite and within their ranges, or neither.
void setPlace(EgressInfo& e, const std::string& timeZone, std::optional<double> lat, std::optional<double> lon) {
  e.timeZone = ianaTimeZone(timeZone);
  const auto within = [](std::optional<double> v, double bound) {
    return v && std::isfinite(*v) && std::fabs(*v) <= bound;
  };
  if (within(lat, 90) && within(lon, 180)) {
    e.latitude = lat;
    e.longitude = lon;
  }
}

// The address a service answered, as the record keeps it: an empty one says
// the service did not tell (the detection skips it); anything but an IP
// address makes the look fail, and is shown quoted.
Result<std::string> answeredAddress(const std::string& ip, const char* service) {
  if (ip.empty()) return ip;
  if (auto canonical = canonicalAddress(ip)) return *canonical;
  return Error::make(fmt::format("{} answered an address that is not an IP address: {}", service,
                                 goQuote(truncateBytes(ip, 64))));
}

ProbeResult placeReply(const char* service, const std::string& ip, const std::string& country,
                       const std::string& region, const std::string& city, const std::string& code) {
  auto address = answeredAddress(ip, service);
  if (!address) return address.error();
  EgressInfo e = newEgressInfo(*address, country, region, city);
  e.countryCode = isoCountryCode(code);
  return e;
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
  j["countryCode"] = e.countryCode;
  if (!e.timeZone.empty()) j["timeZone"] = e.timeZone;
  if (e.latitude && e.longitude) {
    j["latitude"] = *e.latitude;
    j["longitude"] = *e.longitude;
  }
  return j;
}

Result<EgressInfo> egressFromJson(const json::Value& v) {
  if (!v.is_object()) return Error::make("exit record is not an object");
  EgressInfo e;
  std::string timeZone;
  // Records written before the country code was kept have none: they
  // compare by address until a look fills it in.
  for (auto [key, field] : {std::pair{"ip", &e.ip}, std::pair{"country", &e.country}, std::pair{"region", &e.region},
                            std::pair{"city", &e.city}, std::pair{"label", &e.label},
                            std::pair{"countryCode", &e.countryCode}, std::pair{"timeZone", &timeZone}}) {
    if (Error err = json::readField(v, key, *field)) return err;
  }
  e.countryCode = isoCountryCode(e.countryCode);
  setPlace(e, timeZone, numberMember(v, "latitude"), numberMember(v, "longitude"));
  return e;
}

std::string ianaTimeZone(std::string_view text) {
  // Area/Location names of the tz database: ASCII letters, digits and
  // "/_-+", parts that neither are empty nor start with a dot.
  if (text.empty() || text.size() > 64) return {};
  size_t partStart = 0;
  for (size_t i = 0; i <= text.size(); ++i) {
    if (i == text.size() || text[i] == '/') {
      if (i == partStart) return {};
      partStart = i + 1;
      continue;
    }
    const char c = text[i];
    const bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' ||
                    c == '-' || c == '+';
    if (!ok) return {};
  }
  return std::string(text);
}

std::string isoCountryCode(std::string_view text) {
  const auto letter = [](char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); };
  if (text.size() != 2 || !letter(text[0]) || !letter(text[1])) return {};
  std::string code(text);
  for (char& c : code) {
    if (c >= 'a') c = static_cast<char>(c - 'a' + 'A');
  }
  return code;
}

std::optional<std::string> canonicalAddress(std::string_view text) {
  // A zone ("fe80::1%eth0") names an interface of the looking machine, never
  // a public exit.
  if (text.empty() || text.find('%') != std::string_view::npos) return std::nullopt;
  boost::system::error_code ec;
  const auto addr = boost::asio::ip::make_address(std::string(text), ec);
  if (ec) return std::nullopt;
  return addr.to_string();
}

EgressInfo newEgressInfo(const std::string& ip, const std::string& country, const std::string& region,
                         const std::string& city) {
  EgressInfo e{ip, country, region, city, {}, {}};
  if (country.empty()) return e;
  // " · " (blank, U+00B7, blank) between the country and the finer place.
  const std::string sep = " \xC2\xB7 ";
  if (!city.empty()) {
    e.label = country + sep + city;
  } else if (!region.empty()) {
    e.label = country + sep + region;
  } else {
    e.label = country;
  }
  return e;
}

// ip-api: {"status":"success","country":"Japan","countryCode":"JP",
// "regionName":"Tokyo","city":"Chiyoda","query":"203.0.113.10"}, or
// {"status":"fail","message":"private range"}.
ProbeResult parseIPAPIEgress(std::string_view body) {
  std::string status, message, country, countryCode, regionName, city, query, timezone;
  const std::array<std::pair<const char*, std::string*>, 7> members{{{"status", &status},
                                                                      {"message", &message},
                                                                      {"country", &country},
                                                                      {"countryCode", &countryCode},
                                                                      {"regionName", &regionName},
                                                                      {"city", &city},
                                                                      {"query", &query}}};
  auto doc = readTextMembers(body, members);
  if (!doc) return Error::wrap("parse ip-api response", doc.error());
  if (status != "success") return Error::make(message.empty() ? "egress lookup failed" : quoteUnlessPlain(message));
  auto e = placeReply("ip-api", query, country, regionName, city, countryCode);
  if (!e) return e;
  (void)json::readField(*doc, "timezone", timezone);
  setPlace(*e, timezone, numberMember(*doc, "lat"), numberMember(*doc, "lon"));
  return e;
}

// ip.sb: {"ip":"203.0.113.10","country":"Japan","country_code":"JP",
// "region":"Tokyo","city":"Tokyo",...}; region and city are left out where
// the service does not know them.
ProbeResult parseGeoIPEgress(std::string_view body) {
  std::string ip, country, countryCode, region, city;
  const std::array<std::pair<const char*, std::string*>, 5> members{{{"ip", &ip},
                                                                      {"country", &country},
                                                                      {"country_code", &countryCode},
                                                                      {"region", &region},
                                                                      {"city", &city}}};
  auto doc = readTextMembers(body, members);
  if (!doc) return Error::wrap("parse ip.sb geoip response", doc.error());
  auto e = placeReply("ip.sb geoip", ip, country, region, city, countryCode);
  if (!e) return e;
  std::string timezone;
  (void)json::readField(*doc, "timezone", timezone);
  setPlace(*e, timezone, numberMember(*doc, "latitude"), numberMember(*doc, "longitude"));
  return e;
}

// ipinfo: {"ip":"203.0.113.10","city":"Tokyo","region":"Tokyo",
// "country":"JP",...}: its country is the code itself.
ProbeResult parseIPInfoEgress(std::string_view body) {
  std::string ip, country, region, city;
  const std::array<std::pair<const char*, std::string*>, 4> members{
      {{"ip", &ip}, {"country", &country}, {"region", &region}, {"city", &city}}};
  auto doc = readTextMembers(body, members);
  if (!doc) return Error::wrap("parse ipinfo response", doc.error());
  auto e = placeReply("ipinfo", ip, country, region, city, country);
  if (!e) return e;
  std::string timezone, loc;
  (void)json::readField(*doc, "timezone", timezone);
  (void)json::readField(*doc, "loc", loc);
  const auto [lat, lon] = coordinatesText(loc);
  setPlace(*e, timezone, lat, lon);
  return e;
}

// ipify: {"ip":"203.0.113.10"}, the address alone.
ProbeResult parseIPifyEgress(std::string_view body) {
  std::string ip;
  const std::array<std::pair<const char*, std::string*>, 1> members{{{"ip", &ip}}};
  if (auto doc = readTextMembers(body, members); !doc) return Error::wrap("parse ipify response", doc.error());
  auto address = answeredAddress(ip, "ipify");
  if (!address) return address.error();
  EgressInfo info;
  info.ip = *address;
  return info;
}

const std::vector<EgressProbe>& egressProbes() {
  static const std::vector<EgressProbe> probes{
      {"http://ip-api.com/json/?fields=status,message,country,countryCode,regionName,city,timezone,lat,lon,query",
       parseIPAPIEgress},
      {"https://api.ip.sb/geoip", parseGeoIPEgress},
      {"https://ipinfo.io/json", parseIPInfoEgress},
      {"https://api.ipify.org/?format=json", parseIPifyEgress},
  };
  return probes;
}

Result<std::string> curlThroughSocks(const std::string& socks, const std::string& url, CurlRuns* runs) {
  // --max-filesize refuses a reply whose announced length is too large; one
  // streamed without a length is cut by the bounded reading below.
  platform::ProcessSpec spec = platform::commandFor("curl" + std::string(platform::kExeSuffix),
                                                    {"--silent", "--show-error", "--max-time", "8", "--max-filesize",
                                                     std::to_string(kLookupReplyLimit), "--socks5-hostname", socks,
                                                     url});
  spec.searchPath = true;
  spec.out = platform::Stdio::capture;
  spec.err = platform::Stdio::capture;
  spec.hidden = true;
  auto started = platform::Process::start(spec);
  if (!started) return Error::make("curl via socks failed: " + started.error().message());
  auto proc = std::make_shared<platform::Process>(std::move(started).value());
  if (runs != nullptr) runs->add(proc);
  bool cut = false;
  auto out = proc->readOutput(kLookupReplyLimit, cut);
  // What the run would still send is of no use: it ends now.
  if (cut) (void)proc->kill();
  auto status = proc->wait();
  if (runs != nullptr) runs->remove(proc);
  if (cut) return Error::make(fmt::format("curl via socks failed: reply larger than {} bytes", kLookupReplyLimit));
  const std::string captured = out ? *out : std::string();
  if (status && status->success()) return captured;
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
