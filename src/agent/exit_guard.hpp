#pragma once
// Exit pinning. Users lose accounts when the address (or country) their
// traffic leaves from changes without their noticing. The first exit
// confirmed for an order is recorded; every later look at the tunnel's exit
// (after /connect, every `exitCheckInterval` while it runs, after a restart)
// compares against it, and a different exit stops the tunnel, so traffic
// fails closed until the user accepts the new exit or forgets the record.
#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <thread>

#include "agent/egress.hpp"
#include "agent/tunnel.hpp"
#include "agent/settings.hpp"
#include "agent/tunnel.hpp"
#include "common/error.hpp"
#include "common/json.hpp"

namespace orv::agent {

// One order's record: the exit and the server ("host:port") of the tunnel
// it was seen through (empty in records written before servers were kept).
struct PinnedExit {
  EgressInfo exit;
  std::string server;
};

// The records of one agent instance: exit-pins.json in its data folder,
// {"orders": {order: {ip, country, region, city, label, countryCode, server}}}.
// Each change replaces the file atomically.
class ExitRecords {
 public:
  explicit ExitRecords(std::string path) : path_(std::move(path)) {}
  const std::string& path() const { return path_; }
  // A missing file is no records.
  Result<std::map<std::string, PinnedExit>> load() const;
  Result<std::optional<PinnedExit>> find(const std::string& order) const;
  Error put(const std::string& order, const PinnedExit& pin);
  Error forget(const std::string& order);
  // A file that cannot be read as records is moved aside (renamed with a
  // time-stamped suffix, a folder too), so that pinning starts afresh
  // rather than stay off. The new name, or "" when the file was fine or
  // missing; an error when it could not be moved.
  Result<std::string> setAsideIfDamaged();

 private:
  Error save(const std::map<std::string, PinnedExit>& all) const;
  std::string path_;
};

// The file name of the records in a data folder.
inline constexpr const char* kExitRecordsFile = "exit-pins.json";

// Whether `seen` is another exit than `recorded`: another address, or
// another country when both have an ISO country code (a lookup service that
// gives none, or a record kept before codes were, says nothing about the
// country); codes compare without regard to case, display names not at all.
bool exitMoved(const EgressInfo& recorded, const EgressInfo& seen);

// A record without a country code, confirmed by a look that has one: the
// record with the code filled in; nothing otherwise.
std::optional<EgressInfo> withCountryCode(const EgressInfo& recorded, const EgressInfo& seen);

// One look at the exit and what came of it.
enum class ExitVerdict {
  skipped,    // pinning off, or no tunnel serving an order
  failed,     // the lookup failed: reported, the tunnel keeps running
  recorded,   // the first exit of the order, now the record
  confirmed,  // the recorded exit
  moved,      // another exit: the tunnel has been stopped
};
const char* verdictName(ExitVerdict v);

// What the guard knows of the order the tunnel serves (or last served).
struct ExitView {
  bool enabled = true;
  std::string order;                   // empty: none
  std::optional<EgressInfo> recorded;  // the pinned exit
  std::optional<EgressInfo> seen;      // the exit of the last successful look
  std::optional<EgressInfo> moved;     // a different exit waiting to be accepted
  std::string checkError;              // the last look failed with this
  std::string lastVerdict;             // verdictName of the last look, "" before any
  // A new or moved tunnel whose exit no look has confirmed: "checking"
  // (looks go on; the browser's port is closed), "unchecked" (the looks
  // ran out; closed until the user accepts it), "" none.
  std::string hold;
  std::string setAside;                // where damaged records were moved this run, "" none
};
// {"enabled","order","recorded","seen","changed","error","verdict","hold","setAside"}; absent exits are null.
json::Ordered toJson(const ExitView& v);

// The exit requests of the API, and their reply.
enum class ExitAction { view, check, accept, forget };
struct ExitReply {
  int status = 200;
  json::Ordered body;
};

class ExitGuard {
 public:
  using Detect = std::function<Result<EgressInfo>(const std::string& socksAddr)>;

  // `settings` and `tunnel` outlive the guard; `detect` is read at each
  // look, so a test may replace the agent's operation after construction.
  ExitGuard(const Settings& settings, Tunnel& tunnel, std::function<Detect()> detect);
  ~ExitGuard();
  ExitGuard(const ExitGuard&) = delete;
  ExitGuard& operator=(const ExitGuard&) = delete;

  // Looks at the tunnel's exit now; one look at a time.
  ExitVerdict check();
  // Looks at a new tunnel's exit through `checkSocks`, the private port its
  // program serves before the browser's port opens (see Tunnel::Ops::vetExit).
  ExitGate vet(const std::string& order, const std::string& server, const std::string& checkSocks);
  // The moved exit becomes the record, or the exit no look could check is
  // let through unrecorded, and the tunnel starts on the browser's port
  // with the configuration it had. An error when nothing waits to be
  // accepted or the tunnel does not start.
  Error accept();
  // Drops the record of the tunnel's order (and any change waiting); the
  // next look records afresh.
  Error forget();
  ExitView view() const;

  // Looks every `exitCheckInterval` while a tunnel runs, and every
  // `holdPause` while a new tunnel is held unchecked, on a thread the guard
  // owns, until the guard ends.
  void startWatch();

  // Looks at a held tunnel's exit before it is given up as unchecked.
  int holdLooks = 5;
  std::chrono::milliseconds holdPause{2000};
  // Asks the watch for a look now rather than at the end of its interval:
  // after the tunnel program was started again behind the API's back. Never
  // looks on the caller's thread, which may be the tunnel's own watch (a
  // look can stop the tunnel, which waits for that thread).
  void checkSoon();

 private:
  std::string configPath() const;
  ExitRecords records() const;
  // The order's record, damaged records set aside first (under checkMu_).
  Result<std::optional<PinnedExit>> findRecord(const std::string& order);
  // One look through `socks` at a tunnel not yet serving the browser's port (under checkMu_).
  ExitGate lookBeforeServing(const std::string& order, const std::string& server, const std::string& socks);
  // The watch's next look at a held tunnel.
  void retryHeld();
  bool holding() const;
  void setView(const std::string& order, const std::function<void(ExitView&)>& change);

  const Settings& settings_;
  Tunnel& tunnel_;
  std::function<Detect()> detect_;
  std::mutex checkMu_;     // one look, accept or forget at a time; taken before mu_
  mutable std::mutex mu_;  // guards the fields below
  ExitView view_;
  std::string setAside_;  // outlives the view of one order
  int looksHeld_ = 0;     // looks of the held tunnel so far
  std::mutex wakeMu_;
  std::condition_variable_any wake_;
  bool checkNow_ = false;  // guarded by wakeMu_
  std::jthread watch_;
};

}  // namespace orv::agent
