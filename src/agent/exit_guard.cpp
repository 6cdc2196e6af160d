/*
 * Looks up the address an order's traffic leaves from, compares it with the one kept on disk, and
 * lets the tunnel serve, holds it or stops it by the outcome. A running tunnel is looked at by
 * check(), a new one by vet() and then retryHeld(), which share lookBeforeServing(). accept() and
 * forget() settle a change the user has seen. Looks, accept and forget take turns on checkMu_,
 * while mu_ is held only briefly around the view, so view() can answer during a slow lookup. Locks
 * go in one order: the tunnel's start turn, then checkMu_, then mu_.
 */
#include "agent/exit_guard.hpp"

#include <fmt/chrono.h>
#include <fmt/format.h>

#include <chrono>
#include <ctime>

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

// Texts that differ still match when both have a canonical form and the forms are equal. If either
// has none the answer is false, which exitMoved() takes for a moved exit.
bool sameAddress(const std::string& a, const std::string& b) {
  if (a == b) return true;
  const auto ca = canonicalAddress(a);
  const auto cb = canonicalAddress(b);
  return ca && cb && *ca == *cb;
}

json::Ordered exitOrNull(const std::optional<EgressInfo>& e) { return e ? toJson(*e) : json::Ordered(nullptr); }

}  // namespace

// One bad entry fails the whole load instead of being skipped: put() and forget() write back what
// they loaded, so a skipped entry would be lost for good.
Result<std::map<std::string, PinnedExit>> ExitRecords::load() const {
  std::map<std::string, PinnedExit> all;
  if (platform::pathMissing(path_)) return all;
  auto text = platform::readFile(path_);
  if (!text) return Error::wrap("read exit records", text.error());
  auto doc = json::parseFirst(*text);
  if (!doc) return Error::wrap("parse exit records", doc.error());
  if (!doc->is_object()) return Error::make("parse exit records: not an object");
  const json::Value* orders = json::findMember(*doc, "orders");
  if (orders == nullptr || orders->is_null()) return all;
  if (!orders->is_object()) return Error::make("parse exit records: orders is not an object");
  for (const auto& [order, value] : orders->items()) {
    auto e = egressFromJson(value);
    if (!e) return Error::wrap("parse exit records", e.error());
    PinnedExit pin{std::move(*e), {}};
    if (Error err = json::readField(value, "server", pin.server)) return Error::wrap("parse exit records", err);
    all.emplace(order, std::move(pin));
  }
  return all;
}

// An error means the file could not be read as records; an empty optional means the order has
// none. Callers must keep the two apart, since only the second may lead to pinning a new exit.
Result<std::optional<PinnedExit>> ExitRecords::find(const std::string& order) const {
  auto all = load();
  if (!all) return all.error();
  auto it = all->find(order);
  if (it == all->end()) return std::optional<PinnedExit>();
  return std::optional<PinnedExit>(it->second);
}

Error ExitRecords::save(const std::map<std::string, PinnedExit>& all) const {
  json::Ordered orders = json::Ordered::object();
  for (const auto& [order, pin] : all) {
    json::Ordered e = toJson(pin.exit);
    // An unknown server is left out instead of written as empty text. lookBeforeServing() likewise
    // never matches an empty server.
    if (!pin.server.empty()) e["server"] = pin.server;
    orders[order] = std::move(e);
  }
  json::Ordered doc = json::Ordered::object();
  doc["orders"] = std::move(orders);
  // Mode 0600 lets only the file's owner read which exits the user has.
  if (Error e = platform::writeFileAtomic(path_, json::dump(doc, 2) + "\n", 0600)) {
    return Error::wrap("write exit records", e);
  }
  return {};
}

// Reads the whole file, changes one entry and writes it all back, with no lock of its own. Two
// calls at once could lose one change, so ExitGuard calls it only under checkMu_.
Error ExitRecords::put(const std::string& order, const PinnedExit& pin) {
  auto all = load();
  if (!all) return all.error();
  (*all)[order] = pin;
  return save(*all);
}

Error ExitRecords::forget(const std::string& order) {
  auto all = load();
  if (!all) return all.error();
  // An order without a record needs no write, so forgetting it does not create a missing file.
  if (all->erase(order) == 0) return {};
  return save(*all);
}

Result<std::string> ExitRecords::setAsideIfDamaged() {
  if (platform::pathMissing(path_)) return std::string();
  // A folder is tested for first, then the load itself is the test: a good file leaves an empty
  // error, which the next line reads as no damage.
  Error damage = platform::isDirectory(path_) ? Error::make("read exit records: a folder") : load().error();
  if (!damage) return std::string();
  const std::time_t now = std::chrono::system_clock::to_time_t(std::chrono::system_clock::now());
  std::string aside = fmt::format("{}.damaged-{:%Y%m%dT%H%M%SZ}", path_, fmt::gmtime(now));
  // The time stamp counts whole seconds, so a second damaged file within the same second would get
  // a name already taken. It gets the suffix -2 instead, the next one -3.
  for (int n = 2; !platform::pathMissing(aside); ++n) {
    aside = fmt::format("{}.damaged-{:%Y%m%dT%H%M%SZ}-{}", path_, fmt::gmtime(now), n);
  }
  // The file is still in place when the rename fails, so the error carries both the damage and the
  // reason it could not be moved.
  if (Error e = platform::renamePath(path_, aside)) {
    return Error::withCause(fmt::format("{}; could not move it aside", damage.message()), e);
  }
  logf("exit records damaged ({}); kept aside as {}, starting a fresh record", damage.message(), aside);
  return aside;
}

bool exitMoved(const EgressInfo& recorded, const EgressInfo& seen) {
  // The address decides first, whatever the countries say. With equal addresses, "JP" against "jp"
  // is the same exit, "JP" against "US" has moved, and an empty code against "US" has not.
  if (!sameAddress(recorded.ip, seen.ip)) return true;
  // The country by its ISO code: the services spell its name differently
  // ("Japan", "JP") for the same exit.
  return !recorded.countryCode.empty() && !seen.countryCode.empty() &&
         !equalFoldAscii(recorded.countryCode, seen.countryCode);
}

std::optional<EgressInfo> withCountryCode(const EgressInfo& recorded, const EgressInfo& seen) {
  // The recorded code is empty by the time exitMoved() is asked, so that call comes down to
  // comparing addresses. Only the code is copied; the other fields stay as first recorded.
  if (!recorded.countryCode.empty() || seen.countryCode.empty() || exitMoved(recorded, seen)) return std::nullopt;
  EgressInfo completed = recorded;
  completed.countryCode = seen.countryCode;
  return completed;
}

// check() compares these texts with the stored lastVerdict to get the verdict back, so they must
// stay distinct and be changed only here.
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
  j["hold"] = v.hold;
  j["setAside"] = v.setAside;
  return j;
}

ExitGuard::ExitGuard(const Settings& settings, Tunnel& tunnel, std::function<Detect()> detect)
    : settings_(settings), tunnel_(tunnel), detect_(std::move(detect)) {}

// The stop request ends the watch's wait, but a look under way still runs to its end. The thread
// is joined when watch_ is destroyed. It is declared last and so goes first, while the mutexes and
// the view its loop uses still exist.
ExitGuard::~ExitGuard() {
  watch_.request_stop();
  wake_.notify_all();
}

// Built anew for each use: it holds nothing but the path, so every look reads the file as it is
// now.
ExitRecords ExitGuard::records() const {
  return ExitRecords(platform::joinPath(settings_.dataDir, kExitRecordsFile));
}

std::string ExitGuard::configPath() const {
  return settings_.staticHyConfPath.empty() ? settings_.hyConfPath : settings_.staticHyConfPath;
}

// The view is copied under mu_, and the lock is released before the tunnel is asked and the disk
// is read. With no active order the answer is an empty view.
ExitView ExitGuard::view() const {
  ExitView v;
  std::string setAside;
  {
    std::lock_guard lock(mu_);
    v = view_;
    setAside = setAside_;
  }
  v.enabled = settings_.exitPinning;
  const std::string order = tunnel_.status().active;
  if (v.order != order) {
    // Another order since the last look: only its record is known.
    v = ExitView{};
    v.enabled = settings_.exitPinning;
    v.order = order;
    if (!order.empty()) {
      // A record that cannot be read shows as none here. Reporting damage and moving the file
      // aside is left to findRecord(), which runs under checkMu_.
      if (auto rec = records().find(order); rec && *rec) v.recorded = (*rec)->exit;
    }
  }
  // Filled in after the reset above, because the damaged file concerned every order and not just
  // the one shown.
  v.setAside = setAside;
  return v;
}

// Once a damaged file has been moved aside, the order comes back without a record and the next
// successful look pins afresh. If the move fails the error is returned, so that callers do not pin
// over records that are still there.
Result<std::optional<PinnedExit>> ExitGuard::findRecord(const std::string& order) {
  ExitRecords store = records();
  auto aside = store.setAsideIfDamaged();
  if (!aside) {
    logf("exit records: {}", aside.error().message());
    return aside.error();
  }
  if (!aside->empty()) {
    std::lock_guard lock(mu_);
    setAside_ = *aside;
  }
  return store.find(order);
}

// Another order starts from a blank view, so that nothing seen for the last one shows under the
// new name. The change runs with mu_ held and must not call anything that takes it, such as
// holding() or view().
void ExitGuard::setView(const std::string& order, const std::function<void(ExitView&)>& change) {
  std::lock_guard lock(mu_);
  if (view_.order != order) view_ = ExitView{};
  view_.order = order;
  change(view_);
}

bool ExitGuard::holding() const {
  std::lock_guard lock(mu_);
  // An "unchecked" hold does not count: its looks have run out, and retryHeld() leaves it closed.
  return view_.hold == "checking";
}

ExitVerdict ExitGuard::check() {
  // A held tunnel is looked at through its private port, in the start turn
  // that may open the browser's port.
  if (holding()) {
    retryHeld();
    std::lock_guard lock(mu_);
    // retryHeld() returns nothing, so its outcome is read back from the view. A hold that still
    // stands, or a look that failed, matches none of the three and comes out as failed.
    for (ExitVerdict v : {ExitVerdict::recorded, ExitVerdict::confirmed, ExitVerdict::moved}) {
      if (view_.hold.empty() && view_.lastVerdict == verdictName(v)) return v;
    }
    return ExitVerdict::failed;
  }
  // Taken only after the held branch, because retryHeld() locks checkMu_ itself, inside the start
  // turn.
  std::lock_guard turn(checkMu_);
  if (!settings_.exitPinning) return ExitVerdict::skipped;
  const TunnelState state = tunnel_.state();
  // Order and server are noted before the lookup, so that a new record names the server the look
  // went through.
  const TunnelStatus st = tunnel_.status();
  const std::string order = st.active;
  if ((state != TunnelState::up && state != TunnelState::staticConfig) || order.empty()) return ExitVerdict::skipped;

  // An absent recorded or seen exit leaves the last known one in the view. The moved exit is
  // replaced on any verdict but failed, so a lookup that breaks down does not drop a change still
  // waiting to be accepted.
  const auto finish = [&](ExitVerdict verdict, std::optional<EgressInfo> recorded, std::optional<EgressInfo> seen,
                          std::optional<EgressInfo> moved, std::string err) {
    setView(order, [&](ExitView& v) {
      if (recorded) v.recorded = std::move(recorded);
      if (seen) v.seen = std::move(seen);
      if (verdict != ExitVerdict::failed) v.moved = std::move(moved);
      v.checkError = std::move(err);
      v.lastVerdict = verdictName(verdict);
      v.hold.clear();
    });
    return verdict;
  };

  auto seen = detect_()(settings_.socksAddr);
  // A /connect for another order, or a /disconnect, while the lookup ran:
  // the answer belongs to no tunnel that runs now.
  if (tunnel_.status().active != order) return ExitVerdict::skipped;
  // Read even when the lookup failed, so that damaged records are set aside without waiting for a
  // good look. If both failed, the record's error is the one reported.
  auto rec = findRecord(order);
  if (!rec) {
    logf("exit check order_no={}: {}", goQuote(order), rec.error().message());
    return finish(ExitVerdict::failed, {}, seen ? std::optional<EgressInfo>(*seen) : std::nullopt, {},
                  rec.error().message());
  }
  if (!seen) {
    logf("exit check order_no={} failed, tunnel kept running: {}", goQuote(order), seen.error().message());
    return finish(ExitVerdict::failed, {}, {}, {}, seen.error().message());
  }
  ExitRecords store = records();
  if (!*rec) {
    // When the write fails the order still has no record, so the tunnel keeps running and the next
    // look tries to pin again.
    if (Error e = store.put(order, PinnedExit{*seen, st.server})) {
      logf("exit check order_no={}: {}", goQuote(order), e.message());
      return finish(ExitVerdict::failed, {}, *seen, {}, e.message());
    }
    logf("exit recorded order_no={}: {}", goQuote(order), shown(*seen));
    return finish(ExitVerdict::recorded, *seen, *seen, {}, {});
  }
  const EgressInfo& pinned = (*rec)->exit;
  if (!exitMoved(pinned, *seen)) {
    if (auto completed = withCountryCode(pinned, *seen)) {
      // A record kept before country codes were: the confirmed look fills it in.
      if (Error e = store.put(order, PinnedExit{*completed, (*rec)->server})) {
        // The address was confirmed all the same. A failed write costs only the country code,
        // which the next look can fill in.
        logf("exit check order_no={}: {}", goQuote(order), e.message());
      } else {
        (*rec)->exit = *completed;
      }
    }
    return finish(ExitVerdict::confirmed, (*rec)->exit, *seen, {}, {});
  }

  // Fail closed: the profiles have no direct way out, so with the tunnel
  // stopped nothing leaves from the unexpected address.
  logf("exit changed order_no={}: recorded {}, now {}; stopping hysteria until the new exit is accepted",
       goQuote(order), shown(pinned), shown(*seen));
  // Recorded first: from the moment the tunnel is seen stopped, the reason
  // is there to be shown.
  finish(ExitVerdict::moved, pinned, *seen, *seen, {});
  tunnel_.stop();
  return ExitVerdict::moved;
}

// A new start gets the full number of looks. Retries call lookBeforeServing() directly, so that
// their count goes on from here.
ExitGate ExitGuard::vet(const std::string& order, const std::string& server, const std::string& checkSocks) {
  std::lock_guard turn(checkMu_);
  {
    std::lock_guard lock(mu_);
    looksHeld_ = 0;
  }
  return lookBeforeServing(order, server, checkSocks);
}

ExitGate ExitGuard::lookBeforeServing(const std::string& order, const std::string& server, const std::string& socks) {
  auto seen = detect_()(socks);
  // A /disconnect or another /connect while the lookup ran.
  if (tunnel_.status().active != order) return ExitGate::hold;
  // Unlike its namesake in check(), this replaces the moved exit and the hold on every outcome,
  // failed ones included, so a change found on an earlier tunnel does not wait on this one.
  const auto finish = [&](ExitVerdict verdict, std::optional<EgressInfo> recorded, std::optional<EgressInfo> got,
                          std::optional<EgressInfo> moved, std::string err, std::string hold) {
    setView(order, [&](ExitView& v) {
      if (recorded) v.recorded = std::move(recorded);
      if (got) v.seen = std::move(got);
      v.moved = std::move(moved);
      v.checkError = std::move(err);
      v.lastVerdict = verdictName(verdict);
      v.hold = std::move(hold);
    });
  };
  auto rec = findRecord(order);
  // Empty both for an order without a record and for records that could not be read. The test of
  // rec below keeps the second from being pinned as a first exit.
  const std::optional<PinnedExit> pin = rec ? *rec : std::nullopt;
  if (!seen || !rec) {
    const std::string err = seen ? rec.error().message() : seen.error().message();
    // The parameters of the recorded exit: the same tunnel as before, which
    // keeps running as it always has when a lookup service is down.
    if (pin && !pin->server.empty() && pin->server == server) {
      // Only the very server the exit was confirmed through may serve unchecked: a pin made on
      // "a:443" lets "a:443" through, while "b:443" or a pin without a server goes on to the hold
      // below.
      logf("exit check order_no={} failed, tunnel kept running: {}", goQuote(order), err);
      finish(ExitVerdict::failed, pin->exit, {}, {}, err, {});
      return ExitGate::serve;
    }
    int looks = 0;
    {
      std::lock_guard lock(mu_);
      looks = ++looksHeld_;
    }
    // With holdLooks at 5, the look made by vet() counts 1; looks 1 to 4 answer checking, and the
    // fifth closes the tunnel as "unchecked".
    if (looks >= holdLooks) {
      logf("exit check order_no={} failed {} times: {}; the exit stays unchecked and closed until it is accepted",
           goQuote(order), looks, err);
      finish(ExitVerdict::failed, pin ? std::optional<EgressInfo>(pin->exit) : std::nullopt, {}, {}, err,
             "unchecked");
      return ExitGate::hold;
    }
    logf("exit check order_no={} failed: {}; holding the new tunnel, looking again in {}", goQuote(order), err,
         shortDuration(holdPause));
    finish(ExitVerdict::failed, pin ? std::optional<EgressInfo>(pin->exit) : std::nullopt, {}, {}, err, "checking");
    // Comes after the view says "checking", since the woken watch reads that to change from its
    // long interval to holdPause.
    checkSoon();
    return ExitGate::checking;
  }
  ExitRecords store = records();
  if (!pin || !exitMoved(pin->exit, *seen)) {
    const bool fresh = !pin;
    // A record kept before country codes were: the confirmed look fills it in.
    const std::optional<EgressInfo> completed = fresh ? std::nullopt : withCountryCode(pin->exit, *seen);
    // A plain confirmation keeps the pinned exit as it was, so a new city or label from the lookup
    // does not rewrite the record.
    const EgressInfo kept = fresh ? *seen : completed ? *completed : pin->exit;
    // The record learns the server the exit was confirmed through.
    if (fresh || pin->server != server || completed) {
      // The server matters at the next failed lookup, when the branch above serves only on an
      // exact match. A stale one would hold a tunnel that had been confirmed.
      if (Error e = store.put(order, PinnedExit{kept, server})) {
        logf("exit check order_no={}: {}", goQuote(order), e.message());
      }
    }
    if (fresh) logf("exit recorded order_no={}: {}", goQuote(order), shown(*seen));
    finish(fresh ? ExitVerdict::recorded : ExitVerdict::confirmed, kept, *seen, {}, {}, {});
    return ExitGate::serve;
  }
  logf("exit changed order_no={}: recorded {}, now {}; stopping hysteria until the new exit is accepted",
       goQuote(order), shown(pin->exit), shown(*seen));
  // The hold stays empty because the moved exit is itself what waits for accept(). holding() is
  // then false, and the watch makes no retries.
  finish(ExitVerdict::moved, pin->exit, *seen, *seen, {}, {});
  return ExitGate::hold;
}

// Takes the start turn before checkMu_, as accept() does; the opposite order in one of them could
// deadlock the two.
void ExitGuard::retryHeld() {
  (void)tunnel_.inStartTurn([&]() -> Error {
    std::lock_guard turn(checkMu_);
    std::string order;
    {
      std::lock_guard lock(mu_);
      // Asked again now that both turns are held: accept() or another look may have settled the
      // hold while this call waited.
      if (view_.hold != "checking") return {};
      order = view_.order;
    }
    const TunnelStatus st = tunnel_.status();
    if (st.active != order || tunnel_.state() != TunnelState::checking) {
      // Disconnected, or connected anew, since: nothing of this hold is left.
      setView(order, [](ExitView& v) { v.hold.clear(); });
      return {};
    }
    switch (lookBeforeServing(order, st.server, tunnel_.checkSocksAddr())) {
      case ExitGate::checking:
        // lookBeforeServing() has already woken the watch for the next try.
        return {};
      case ExitGate::hold:
        tunnel_.stop();
        return {};
      case ExitGate::serve:
        break;
    }
    if (Error e = tunnel_.restartFor(order, configPath())) logf("hysteria restart failed: {}", e.message());
    return {};
  });
}

// Check, record and restart run in one start turn, so that the exit written down belongs to the
// tunnel started again. The final look comes after it.
Error ExitGuard::accept() {
  Error err = tunnel_.inStartTurn([&]() -> Error {
    std::lock_guard turn(checkMu_);
    ExitView v;
    {
      std::lock_guard lock(mu_);
      v = view_;
    }
    const TunnelStatus st = tunnel_.status();
    // Covers "checking" as well as "unchecked", so the user can cut the looks short.
    const bool unchecked = !v.hold.empty();
    // A change seen on one order cannot be accepted once another is active.
    if ((!v.moved && !unchecked) || v.order.empty() || st.active != v.order) {
      return Error::make("no exit change to accept");
    }
    if (v.moved) {
      // Written before the view changes or the tunnel starts: if the write fails, the change is
      // still waiting and can be accepted again.
      if (Error e = records().put(v.order, PinnedExit{*v.moved, st.server})) return e;
      logf("exit change accepted order_no={}: now {}; starting hysteria again", goQuote(v.order), shown(*v.moved));
    } else {
      logf("unchecked exit accepted order_no={}; starting hysteria on {}", goQuote(v.order), settings_.socksAddr);
    }
    // The hold has to be gone before check() runs below, or that call would take the path for held
    // tunnels.
    setView(v.order, [&](ExitView& view) {
      if (view.moved) view.recorded = view.moved;
      view.moved.reset();
      view.hold.clear();
    });
    if (Error e = tunnel_.restartFor(v.order, configPath())) {
      logf("hysteria restart failed: {}", e.message());
      return Error::wrap("hysteria", e);
    }
    return {};
  });
  // The look is made outside the lambda because check() locks checkMu_, which the lambda held
  // until it returned.
  if (err) return err;
  // The tunnel that now runs may leave from yet another address.
  (void)check();
  return {};
}

Error ExitGuard::forget() {
  std::lock_guard turn(checkMu_);
  std::string order = tunnel_.status().active;
  // After a disconnect no order is active, so the one last shown is meant.
  if (order.empty()) {
    std::lock_guard lock(mu_);
    order = view_.order;
  }
  if (order.empty()) return Error::make("no order to forget the exit of");
  // Called for its side effect: damaged records are moved aside first, as the load inside forget()
  // would fail on them.
  if (auto rec = findRecord(order); !rec) return rec.error();
  if (Error e = records().forget(order)) return e;
  {
    std::lock_guard lock(mu_);
    // The view may be of another order, which then stays untouched. The last exit seen is kept,
    // and a stopped tunnel is not started here.
    if (view_.order == order) {
      view_.recorded.reset();
      view_.moved.reset();
    }
  }
  logf("exit record forgotten order_no={}", goQuote(order));
  return {};
}

void ExitGuard::startWatch() {
  // A second call does nothing while the thread exists, as replacing a running jthread would stop
  // and join it.
  if (!settings_.exitPinning || watch_.joinable()) return;
  watch_ = std::jthread([this](std::stop_token stop) {
    bool held = false;
    for (;;) {
      {
        // Remembers whether the hold was there before the wait. If it began during the long wait,
        // checkSoon() ends that wait, the loop goes round once, and the first retry comes a full
        // holdPause later.
        held = holding();
        std::unique_lock lock(wakeMu_);
        // A held tunnel's next look comes after the pause whatever wakes the watch.
        if (held) {
          wake_.wait_for(lock, stop, holdPause, [] { return false; });
        } else {
          wake_.wait_for(lock, stop, settings_.exitCheckInterval, [this] { return checkNow_; });
        }
        // Cleared before the look and not after it, so that a request arriving while the look runs
        // is kept for the next round.
        checkNow_ = false;
      }
      if (stop.stop_requested()) return;
      if (holding()) {
        // Held since the wait began: the pause comes first.
        if (!held) continue;
        retryHeld();
      } else {
        (void)check();
      }
    }
  });
}

void ExitGuard::checkSoon() {
  {
    // Set under the lock the watch holds when it tests the flag, so the request cannot fall
    // between that test and its going to sleep.
    std::lock_guard lock(wakeMu_);
    checkNow_ = true;
  }
  wake_.notify_all();
}

}  // namespace orv::agent
