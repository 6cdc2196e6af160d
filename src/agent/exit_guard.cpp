#include "agent/exit_guard.hpp"

#include <fmt/format.h>

#include "common/log.hpp"
#include "common/text.hpp"
#include "platform/fs.hpp"
#include "platform/paths.hpp"

namespace orv::agent {
namespace {

// "203.0.113.7 (Japan)" for the log; the lookup service's text is quoted
// unless it is plain.
std::string shown(const EgressInfo& e) {
  return e.country.empty() ? quoteUnlessPlain(e.ip)
                           : fmt::format("{} ({})", quoteUnlessPlain(e.ip), quoteUnlessPlain(e.country));
}

bool sameAddress(const std::string& a, const std::string& b) {
  if (a == b) return true;
  const auto ca = canonicalAddress(a);
  const auto cb = canonicalAddress(b);
  return ca && cb && *ca == *cb;
}

json::Ordered exitOrNull(const std::optional<EgressInfo>& e) { return e ? toJson(*e) : json::Ordered(nullptr); }

}  // namespace

Result<std::map<std::string, EgressInfo>> ExitRecords::load() const {
  std::map<std::string, EgressInfo> all;
  if (platform::pathMissing(path_)) return all;
  auto text = platform::readFile(path_);
  if (!text) return Error::wrap("read exit records", text.error());
  auto doc = json::parseFirst(*text);
  if (!doc) return Error::wrap("parse exit records", doc.error());
  const json::Value* orders = json::findMember(*doc, "orders");
  if (orders == nullptr || orders->is_null()) return all;
  if (!orders->is_object()) return Error::make("parse exit records: orders is not an object");
  for (const auto& [order, value] : orders->items()) {
    auto e = egressFromJson(value);
    if (!e) return Error::wrap("parse exit records", e.error());
    all.emplace(order, std::move(*e));
  }
  return all;
}

Result<std::optional<EgressInfo>> ExitRecords::find(const std::string& order) const {
  auto all = load();
  if (!all) return all.error();
  auto it = all->find(order);
  if (it == all->end()) return std::optional<EgressInfo>();
  return std::optional<EgressInfo>(it->second);
}

Error ExitRecords::save(const std::map<std::string, EgressInfo>& all) const {
  json::Ordered orders = json::Ordered::object();
  for (const auto& [order, e] : all) orders[order] = toJson(e);
  json::Ordered doc = json::Ordered::object();
  doc["orders"] = std::move(orders);
  if (Error e = platform::writeFileAtomic(path_, json::dump(doc, 2) + "\n", 0600)) {
    return Error::wrap("write exit records", e);
  }
  return {};
}

Error ExitRecords::put(const std::string& order, const EgressInfo& exit) {
  auto all = load();
  if (!all) return all.error();
  (*all)[order] = exit;
  return save(*all);
}

Error ExitRecords::forget(const std::string& order) {
  auto all = load();
  if (!all) return all.error();
  if (all->erase(order) == 0) return {};
  return save(*all);
}

bool exitMoved(const EgressInfo& recorded, const EgressInfo& seen) {
  if (!sameAddress(recorded.ip, seen.ip)) return true;
  // The country by its ISO code: the services spell its name differently
  // ("Japan", "JP") for the same exit.
  return !recorded.countryCode.empty() && !seen.countryCode.empty() &&
         !equalFoldAscii(recorded.countryCode, seen.countryCode);
}

std::optional<EgressInfo> withCountryCode(const EgressInfo& recorded, const EgressInfo& seen) {
  if (!recorded.countryCode.empty() || seen.countryCode.empty() || exitMoved(recorded, seen)) return std::nullopt;
  EgressInfo completed = recorded;
  completed.countryCode = seen.countryCode;
  return completed;
}

const char* verdictName(ExitVerdict v) {
  switch (v) {
    case ExitVerdict::skipped:
      return "skipped";
    case ExitVerdict::failed:
      return "failed";
    case ExitVerdict::recorded:
      return "recorded";
    case ExitVerdict::confirmed:
      return "confirmed";
    case ExitVerdict::moved:
      return "moved";
  }
  return "";
}

json::Ordered toJson(const ExitView& v) {
  json::Ordered j = json::Ordered::object();
  j["enabled"] = v.enabled;
  j["order"] = v.order;
  j["recorded"] = exitOrNull(v.recorded);
  j["seen"] = exitOrNull(v.seen);
  j["changed"] = exitOrNull(v.moved);
  j["error"] = v.checkError;
  j["verdict"] = v.lastVerdict;
  return j;
}

ExitGuard::ExitGuard(const Settings& settings, Tunnel& tunnel, std::function<Detect()> detect)
    : settings_(settings), tunnel_(tunnel), detect_(std::move(detect)) {}

ExitGuard::~ExitGuard() {
  watch_.request_stop();
  wake_.notify_all();
}

ExitRecords ExitGuard::records() const {
  return ExitRecords(platform::joinPath(settings_.dataDir, kExitRecordsFile));
}

std::string ExitGuard::configPath() const {
  return settings_.staticHyConfPath.empty() ? settings_.hyConfPath : settings_.staticHyConfPath;
}

ExitView ExitGuard::view() const {
  ExitView v;
  {
    std::lock_guard lock(mu_);
    v = view_;
  }
  v.enabled = settings_.exitPinning;
  const std::string order = tunnel_.status().active;
  if (v.order != order) {
    // Another order since the last look: only its record is known.
    v = ExitView{settings_.exitPinning, order, {}, {}, {}, {}, {}};
    if (!order.empty()) {
      if (auto rec = records().find(order)) v.recorded = *rec;
    }
  }
  return v;
}

ExitVerdict ExitGuard::check() {
  std::lock_guard turn(checkMu_);
  if (!settings_.exitPinning) return ExitVerdict::skipped;
  const TunnelState state = tunnel_.state();
  const std::string order = tunnel_.status().active;
  if ((state != TunnelState::up && state != TunnelState::staticConfig) || order.empty()) return ExitVerdict::skipped;

  const auto finish = [&](ExitVerdict verdict, std::optional<EgressInfo> recorded, std::optional<EgressInfo> seen,
                          std::optional<EgressInfo> moved, std::string err) {
    std::lock_guard lock(mu_);
    if (view_.order != order) view_ = ExitView{};
    view_.order = order;
    if (recorded) view_.recorded = std::move(recorded);
    if (seen) view_.seen = std::move(seen);
    if (verdict != ExitVerdict::failed) view_.moved = std::move(moved);
    view_.checkError = std::move(err);
    view_.lastVerdict = verdictName(verdict);
    return verdict;
  };

  auto seen = detect_()(settings_.socksAddr);
  // A /connect for another order, or a /disconnect, while the lookup ran:
  // the answer belongs to no tunnel that runs now.
  if (tunnel_.status().active != order) return ExitVerdict::skipped;
  if (!seen) {
    logf("exit check order_no={} failed, tunnel kept running: {}", goQuote(order), seen.error().message());
    return finish(ExitVerdict::failed, {}, {}, {}, seen.error().message());
  }
  ExitRecords store = records();
  auto rec = store.find(order);
  if (!rec) {
    logf("exit check order_no={}: {}", goQuote(order), rec.error().message());
    return finish(ExitVerdict::failed, {}, *seen, {}, rec.error().message());
  }
  if (!*rec) {
    if (Error e = store.put(order, *seen)) {
      logf("exit check order_no={}: {}", goQuote(order), e.message());
      return finish(ExitVerdict::failed, {}, *seen, {}, e.message());
    }
    logf("exit recorded order_no={}: {}", goQuote(order), shown(*seen));
    return finish(ExitVerdict::recorded, *seen, *seen, {}, {});
  }
  if (!exitMoved(**rec, *seen)) {
    if (auto completed = withCountryCode(**rec, *seen)) {
      // A record kept before country codes were: the confirmed look fills it in.
      if (Error e = store.put(order, *completed)) {
        logf("exit check order_no={}: {}", goQuote(order), e.message());
      } else {
        *rec = *completed;
      }
    }
    return finish(ExitVerdict::confirmed, **rec, *seen, {}, {});
  }

  // Fail closed: the profiles have no direct way out, so with the tunnel
  // stopped nothing leaves from the unexpected address.
  logf("exit changed order_no={}: recorded {}, now {}; stopping hysteria until the new exit is accepted",
       goQuote(order), shown(**rec), shown(*seen));
  // Recorded first: from the moment the tunnel is seen stopped, the reason
  // is there to be shown.
  finish(ExitVerdict::moved, **rec, *seen, *seen, {});
  tunnel_.stop();
  return ExitVerdict::moved;
}

Error ExitGuard::accept() {
  std::optional<EgressInfo> moved;
  std::string order;
  {
    std::lock_guard turn(checkMu_);
    {
      std::lock_guard lock(mu_);
      moved = view_.moved;
      order = view_.order;
    }
    if (!moved || order.empty() || tunnel_.status().active != order) return Error::make("no exit change to accept");
    if (Error e = records().put(order, *moved)) return e;
    {
      std::lock_guard lock(mu_);
      view_.recorded = moved;
      view_.moved.reset();
    }
    logf("exit change accepted order_no={}: now {}; starting hysteria again", goQuote(order), shown(*moved));
    if (Error e = tunnel_.restart(configPath())) {
      logf("hysteria restart failed: {}", e.message());
      return Error::wrap("hysteria", e);
    }
  }
  // The tunnel that now runs may leave from yet another address.
  (void)check();
  return {};
}

Error ExitGuard::forget() {
  std::lock_guard turn(checkMu_);
  std::string order = tunnel_.status().active;
  if (order.empty()) {
    std::lock_guard lock(mu_);
    order = view_.order;
  }
  if (order.empty()) return Error::make("no order to forget the exit of");
  if (Error e = records().forget(order)) return e;
  {
    std::lock_guard lock(mu_);
    if (view_.order == order) {
      view_.recorded.reset();
      view_.moved.reset();
    }
  }
  logf("exit record forgotten order_no={}", goQuote(order));
  return {};
}

void ExitGuard::startWatch() {
  if (!settings_.exitPinning || watch_.joinable()) return;
  watch_ = std::jthread([this](std::stop_token stop) {
    for (;;) {
      {
        std::unique_lock lock(wakeMu_);
        wake_.wait_for(lock, stop, settings_.exitCheckInterval, [this] { return checkNow_; });
        checkNow_ = false;
      }
      if (stop.stop_requested()) return;
      (void)check();
    }
  });
}

void ExitGuard::checkSoon() {
  {
    std::lock_guard lock(wakeMu_);
    checkNow_ = true;
  }
  wake_.notify_all();
}

}  // namespace orv::agent
