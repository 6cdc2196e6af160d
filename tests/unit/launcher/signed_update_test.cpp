// Signed update documents end to end: a real release server on 127.0.0.1
// serving a bundle manifest or extension metadata, its detached signature
// and the files, a key pair made here, and the updaters run against real
// folders with a clock of the test's. Every refusal must leave nothing
// downloaded and nothing replaced, with one log line naming the case: a
// replayed or rolled-back document, one expired or for another product or
// system, one without those members once a key is trusted, a file larger
// than signed, a server that trickles.
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "common/json.hpp"
#include "common/signature.hpp"
#include "launcher/update/bin_updater.hpp"
#include "launcher/update/extension_updater.hpp"
#include "launcher/update/trust.hpp"
#include "launcher_test_support.hpp"
#include "platform/crypto.hpp"
#include "platform/env.hpp"
#include "platform/paths.hpp"

namespace orv::launcher {
namespace {

using namespace orv::launcher::testing;
using signature::KeyPair;
using namespace std::chrono_literals;

// How the release server answers for the document's signature.
enum class Sig {
  good,          // by the trusted key, over the served document
  none,          // 404
  garbage,       // not a minisign signature
  stranger,      // by a key nobody trusts
  otherDocument, // by the trusted key, over the document before it was changed
  editedComment, // by the trusted key, then its trusted comment line changed
};

struct Case {
  const char* name;
  bool keyed = true;  // whether any key is trusted
  Sig sig = Sig::good;
  const char* comment = "timestamp:1000\tversion:2.0\tfile:doc.json";
  const char* record = nullptr;  // the kept time stamp of the last applied document
  bool wrongDigest = false;      // the document announces a digest the file does not have
  // The members a signed document states about itself; nullptr leaves one out.
  const char* product = "orvane";
  const char* platform = "own";  // "own": this system's, "other": the other one
  const char* expires = "2027-02-01T00:00:00Z";
  const char* now = "2027-01-04T12:00:00Z";  // the updaters' clock
  // The bundle manifest only: the installed version, the entry's signed
  // size against the file's, a server that sends the file a byte at a time.
  const char* marker = "1.0";
  bool sizeTooSmall = false;
  bool noSize = false;
  bool trickle = false;
  bool binOnly = false;
  const char* reason = nullptr;  // nullptr: applied; else the refusal's reason, from its start
};

std::string caseName(const Case& c) { return c.name; }
void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

std::string signText(const KeyPair& key, std::string_view document, std::string_view comment) {
  auto sig = signature::sign(key.secretKey, document, comment);
  EXPECT_TRUE(sig.ok()) << sig.error().message();
  return sig.ok() ? *sig : std::string();
}

// A loopback server of files put on it while it runs (a document's
// addresses are known only once its port is); it counts the GETs of each.
class Shelf {
 public:
  Shelf() {
    server_.srv().Get(R"(/.*)", [this](const httplib::Request& req, httplib::Response& res) {
      std::lock_guard lock(mu_);
      ++gets_[req.path];
      if (const auto slow = slow_.find(req.path); slow != slow_.end()) {
        // A byte every 50 ms: a server that trickles.
        const std::string bytes = slow->second;
        res.set_content_provider(bytes.size(), "application/octet-stream",
                                 [bytes](size_t offset, size_t, httplib::DataSink& sink) {
                                   std::this_thread::sleep_for(std::chrono::milliseconds(50));
                                   return sink.write(bytes.data() + offset, 1);
                                 });
        return;
      }
      const auto it = items_.find(req.path);
      if (it == items_.end()) {
        res.status = 404;
        return;
      }
      res.set_content(it->second, "application/octet-stream");
    });
    server_.start();
  }
  void put(const std::string& path, std::string bytes) {
    std::lock_guard lock(mu_);
    items_[path] = std::move(bytes);
  }
  void putSlowly(const std::string& path, std::string bytes) {
    std::lock_guard lock(mu_);
    slow_[path] = std::move(bytes);
  }
  int gets(const std::string& path) {
    std::lock_guard lock(mu_);
    return gets_[path];
  }
  std::string url(const std::string& path) const { return server_.url(path); }

 private:
  std::mutex mu_;
  std::map<std::string, std::string> items_;
  std::map<std::string, std::string> slow_;
  std::map<std::string, int> gets_;
  TestServer server_;  // last: stopped before the maps go
};

// A release: one document at /doc.json, its signature as the case says,
// and one file at /files/package.
class ReleaseServer : public Shelf {
 public:
  ReleaseServer(const Case& c, const KeyPair& trusted, const std::function<std::string(ReleaseServer&)>& makeDocument,
                std::string fileBytes)
      : fileBytes_(std::move(fileBytes)) {
    if (c.trickle) {
      putSlowly("/files/package", fileBytes_);
    } else {
      put("/files/package", fileBytes_);
    }
    // The signed text ends in a line end, as a document saved by an editor
    // does: the updater must check every byte it was sent.
    const std::string document = makeDocument(*this) + "\n";
    const KeyPair stranger = signature::generateKeyPair();
    std::optional<std::string> sig;
    switch (c.sig) {
      case Sig::good: sig = signText(trusted, document, c.comment); break;
      case Sig::none: break;
      case Sig::garbage: sig = "untrusted comment: hello\nnot base64 at all\n"; break;
      case Sig::stranger: sig = signText(stranger, document, c.comment); break;
      case Sig::otherDocument: {
        std::string original = document;
        original.replace(original.find("/files/package"), 14, "/files/elsewhr");
        sig = signText(trusted, original, c.comment);
        break;
      }
      case Sig::editedComment: {
        sig = signText(trusted, document, c.comment);
        sig->replace(sig->find("version:2.0"), 11, "version:2.1");
        break;
      }
    }
    put("/doc.json", document);
    if (sig) put("/doc.json.minisig", *sig);
  }

  std::string fileDigest(bool wrong) const { return wrong ? std::string(64, 'a') : platform::sha256Hex(fileBytes_); }
  int fileGets() { return gets("/files/package"); }

 private:
  std::string fileBytes_;
};

class SignedUpdateTest : public ::testing::TestWithParam<Case> {
 protected:
  TempDir dir;
  KeyPair trusted = signature::generateKeyPair();
  std::string logPath = dir.str("launcher.log");
  Logger logger = openLog(logPath);
  ~SignedUpdateTest() override { (void)logger->close(); }

  UpdateTrust trustFor(const Case& c) const {
    UpdateTrust t;
    if (c.keyed) t.keys = {trusted.publicKey};
    return t;
  }
};

const Case kCases[] = {
    {.name = "signed_document_applies"},
    {.name = "no_key_unsigned_document_applies", .keyed = false, .sig = Sig::none},
    {.name = "missing_signature", .sig = Sig::none, .reason = "signature missing: "},
    {.name = "malformed_signature", .sig = Sig::garbage, .reason = "malformed signature: "},
    {.name = "unknown_key", .sig = Sig::stranger, .reason = "unknown key: key "},
    {.name = "document_changed_after_signing",
     .sig = Sig::otherDocument,
     .reason = "bad signature: document: signature does not match"},
    {.name = "trusted_comment_edited",
     .sig = Sig::editedComment,
     .reason = "bad signature: trusted comment: signature does not match"},
    {.name = "signed_for_another_version",
     .comment = "timestamp:1000\tversion:3.0\tfile:doc.json",
     .reason = "trusted comment not matching: signed for version 3.0, the document says 2.0"},
    {.name = "comment_without_version",
     .comment = "timestamp:1000\tfile:doc.json",
     .reason = "trusted comment not matching: trusted comment names no version"},
    {.name = "older_than_last_applied",
     .record = "2000",
     .reason = "replayed: signed at 1000, before the last applied update (signed at 2000)"},
    {.name = "as_old_as_last_applied_applies", .record = "1000"},
    {.name = "signed_file_digest_wrong", .wrongDigest = true, .reason = ""},
    {.name = "expired", .expires = "2027-01-04T11:59:59Z",
     .reason = "expired at 2027-01-04T11:59:59Z: updates are stale"},
    {.name = "expires_later_applies", .expires = "2027-01-04T12:00:01.5Z"},
    {.name = "expiry_not_utc", .expires = "2027-02-01T00:00:00+08:00",
     .reason = "malformed expiry \"2027-02-01T00:00:00+08:00\""},
    {.name = "wrong_product", .product = "otherapp",
     .reason = "wrong product: signed for \"otherapp\", this is \"orvane\""},
    {.name = "wrong_platform", .platform = "other", .reason = "wrong platform: signed for \""},
    {.name = "no_product_with_a_trusted_key", .product = nullptr,
     .reason = "missing member: the signed document names no \"product\""},
    {.name = "no_platform_with_a_trusted_key", .platform = nullptr,
     .reason = "missing member: the signed document names no \"platform\""},
    {.name = "no_expiry_with_a_trusted_key", .expires = nullptr,
     .reason = "missing member: the signed document has no \"expires\""},
    {.name = "no_key_no_members_applies", .keyed = false, .sig = Sig::none, .product = nullptr, .platform = nullptr,
     .expires = nullptr},
    {.name = "rollback_below_installed", .marker = "3.0", .binOnly = true,
     .reason = "rollback: version 2.0 is below the installed 3.0"},
    {.name = "file_larger_than_signed", .sizeTooSmall = true, .binOnly = true, .reason = ""},
    {.name = "no_size_with_a_trusted_key", .noSize = true, .binOnly = true,
     .reason = "missing member: the entry \"orv-agent\" has no \"size\""},
    {.name = "no_key_no_size_applies", .keyed = false, .sig = Sig::none, .product = nullptr, .platform = nullptr,
     .expires = nullptr, .noSize = true, .binOnly = true},
    {.name = "slow_server", .trickle = true, .binOnly = true, .reason = ""},
};

// The other system's name, for a document signed for it.
std::string platformOf(const Case& c) {
  const std::string own(platform::kUpdatePlatform);
  if (c.platform == nullptr || std::string_view(c.platform) != "other") return c.platform ? own : std::string();
  return own == "linux" ? "windows" : "linux";
}

// The members a case's document states about itself.
void addClaims(const Case& c, json::Value& target) {
  if (c.product) target["product"] = c.product;
  if (c.platform) target["platform"] = platformOf(c);
  if (c.expires) target["expires"] = c.expires;
}

std::chrono::system_clock::time_point clockOf(const Case& c) {
  auto t = parseUtcTime(c.now);
  EXPECT_TRUE(t.has_value()) << c.now;
  return t.value_or(std::chrono::system_clock::time_point{});
}

TEST_P(SignedUpdateTest, BundleManifest) {
  const Case& c = GetParam();
  const fs::path bin = dir.path / "bin";
  const fs::path agent = bin / "orv-agent";
  writeAll(agent, "agent v1");
  writeAll(bin / ".bin-version", c.marker);
  if (c.record) writeAll(bin / ".bin-signed-at", c.record);
  // Long enough, sent a byte at a time, to take 10 s.
  const std::string newAgent = c.trickle ? "agent v2" + std::string(192, '.') : std::string("agent v2");
  ReleaseServer server(c, trusted, [&](ReleaseServer& s) {
    json::Value entry{{"name", "orv-agent"}, {"url", s.url("/files/package")}, {"sha256", s.fileDigest(c.wrongDigest)}};
    if (!c.noSize) entry["size"] = c.sizeTooSmall ? 4 : newAgent.size();
    json::Value doc{{"version", "2.0"}, {"files", json::Value::array({entry})}};
    addClaims(c, doc);
    return json::dump(doc);
  }, newAgent);

  int stops = 0;
  binaryUpdater u;
  u.client = HttpClient{};
  // Within the limit, a trickle would be taken: only its rate ends it.
  u.client->timeout = 120s;
  u.client->minBytesPerSecond = 1000;
  u.client->minRateWindow = 1s;
  u.manifestURL = server.url("/doc.json");
  u.logger = logger;
  u.ops.stopRunning = [&](const std::string&) {
    ++stops;
    return Error{};
  };
  u.ops.now = [&] { return clockOf(c); };
  u.trust = trustFor(c);
  u.checkAndUpdate(platform::utf8Path(bin));

  const std::string log = readAll(logPath);
  if (c.reason == nullptr) {
    EXPECT_EQ(readAll(agent), newAgent) << log;
    EXPECT_EQ(readAll(bin / ".bin-version"), "2.0");
    EXPECT_EQ(fs::exists(bin / ".bin-signed-at"), c.keyed);
    if (c.keyed) {
      EXPECT_EQ(readAll(bin / ".bin-signed-at"), "1000");
    }
    EXPECT_NE(log.find("bin update: applied bundle version 2.0 (1/1 binaries)"), std::string::npos) << log;
    return;
  }
  EXPECT_EQ(readAll(agent), "agent v1");
  EXPECT_EQ(readAll(bin / ".bin-version"), c.marker);
  EXPECT_EQ(stops, 0);
  EXPECT_TRUE(namesContaining(bin, ".download-").empty());
  if (c.wrongDigest || c.sizeTooSmall || c.trickle) {
    const std::string line = c.wrongDigest    ? "bin update: orv-agent: sha256 mismatch: want "
                             : c.sizeTooSmall ? "bin update: orv-agent: write temp: download larger than 4 bytes"
                                              : "bin update: orv-agent: write temp: ";
    EXPECT_NE(log.find(line), std::string::npos) << log;
    if (c.trickle) {
      EXPECT_NE(log.find("too slow", log.find(line)), std::string::npos) << log;
    }
    EXPECT_EQ(log.find("bin update: ", log.find(line) + 1), std::string::npos) << log;
    EXPECT_FALSE(fs::exists(bin / ".bin-signed-at"));
    return;
  }
  EXPECT_EQ(server.fileGets(), 0) << "a file was downloaded for a refused manifest";
  const std::string line = "bin update: untrusted bin manifest " + server.url("/doc.json") + ": " + c.reason;
  EXPECT_NE(log.find(line), std::string::npos) << "want: " << line << "\nlog:\n" << log;
  // One line says it all.
  EXPECT_EQ(log.find("bin update: ", log.find(line) + 1), std::string::npos) << log;
  EXPECT_EQ(c.record ? readAll(bin / ".bin-signed-at") : std::string(),
            c.record ? std::string(c.record) : std::string());
}

TEST_P(SignedUpdateTest, ExtensionMetadata) {
  const Case& c = GetParam();
  if (c.binOnly) GTEST_SKIP() << "a case of the bundle manifest";
  const fs::path profile = dir.path / "profile";
  const fs::path installed = profile / "extensions" / (std::string(controlledExtensionID) + ".xpi");
  const fs::path record = profile / std::string(kExtensionSignedRecordFile);
  const std::string v1 = makeXpi("1.0");
  // Made once: a package's bytes hold the time it was made.
  const std::string v2 = makeXpi("2.0");
  writeAll(installed, v1);
  if (c.record) writeAll(record, c.record);
  // The envelope shape: the signed version is the one inside "data".
  ReleaseServer server(c, trusted, [&](ReleaseServer& s) {
    json::Value data{
        {"version", "2.0"}, {"download_url", s.url("/files/package")}, {"sha256", s.fileDigest(c.wrongDigest)}};
    addClaims(c, data);
    return json::dump(json::Value{{"version", "0.1"}, {"data", data}});
  }, v2);

  int prompts = 0;
  std::vector<std::string> notices;
  extensionUpdater u;
  u.client = HttpClient{};
  u.latestURL = server.url("/doc.json");
  u.logger = logger;
  u.ops.prompt = [&](const std::string&, const std::string&) {
    ++prompts;
    return true;
  };
  u.ops.notify = [&](const std::string& v) { notices.push_back(v); };
  u.ops.now = [&] { return clockOf(c); };
  u.trust = trustFor(c);
  const Error err = u.checkAndUpdate(platform::utf8Path(profile));

  if (c.reason == nullptr) {
    EXPECT_FALSE(err) << err.message();
    EXPECT_EQ(readAll(installed), v2);
    EXPECT_EQ(notices, std::vector<std::string>{"2.0"});
    EXPECT_EQ(fs::exists(record), c.keyed);
    if (c.keyed) {
      EXPECT_EQ(readAll(record), "1000");
    }
    return;
  }
  EXPECT_EQ(readAll(installed), v1);
  EXPECT_TRUE(notices.empty());
  EXPECT_TRUE(namesContaining(profile / "extensions", ".download-").empty());
  if (c.wrongDigest) {
    EXPECT_TRUE(err.is(errSHA256Mismatch)) << err.message();
    EXPECT_FALSE(fs::exists(record));
    return;
  }
  EXPECT_EQ(prompts, 0) << "the user was asked about a refused document";
  EXPECT_EQ(server.fileGets(), 0) << "a package was downloaded for refused metadata";
  EXPECT_TRUE(err.is(errUntrustedDocument)) << err.message();
  const std::string want = "untrusted extension metadata " + server.url("/doc.json") + ": " + c.reason;
  EXPECT_EQ(err.message().substr(0, want.size()), want);
  EXPECT_EQ(c.record ? readAll(record) : std::string(), c.record ? std::string(c.record) : std::string());
}

INSTANTIATE_TEST_SUITE_P(Cases, SignedUpdateTest, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<Case>& info) { return caseName(info.param); });

// The program folder's key list: several keys for a rotation, minisign's
// .pub files pasted one after another with comments between; a damaged list
// refuses every document instead of turning the checks off.
TEST(UpdateTrustTest, KeyListFromTheProgramFolder) {
  TempDir dir;
  const KeyPair a = signature::generateKeyPair();
  const KeyPair b = signature::generateKeyPair();
  const KeyPair builtIn = signature::generateKeyPair();
  EXPECT_FALSE(loadUpdateTrust(dir.str()).required()) << "no key file and no built-in key";

  writeAll(dir.path / "update-keys.pub", "# the 2026 release key\n" + signature::formatPublicKey(a.publicKey) +
                                             "\n# the next one, trusted ahead of the rotation\n" +
                                             signature::formatPublicKey(b.publicKey));
  const UpdateTrust listed = loadUpdateTrust(dir.str());
  EXPECT_FALSE(listed.keyError) << listed.keyError.message();
  ASSERT_EQ(listed.keys.size(), 2u);
  EXPECT_EQ(listed.keys[0].id, a.publicKey.id);
  EXPECT_EQ(listed.keys[1].id, b.publicKey.id);

  // The release's own keys come first, the folder's after them.
  const std::string builtInLine = signature::formatPublicKey(builtIn.publicKey);
  const std::string keyLine = builtInLine.substr(builtInLine.find('\n') + 1);
  const UpdateTrust both = parseUpdateTrust(" " + keyLine + " ", signature::formatPublicKey(a.publicKey), "keys");
  ASSERT_EQ(both.keys.size(), 2u);
  EXPECT_EQ(both.keys[0].id, builtIn.publicKey.id);
  EXPECT_EQ(both.keys[1].id, a.publicKey.id);

  writeAll(dir.path / "update-keys.pub", signature::formatPublicKey(a.publicKey) + "RWQ-damaged\n");
  const UpdateTrust damaged = loadUpdateTrust(dir.str());
  EXPECT_TRUE(damaged.required());
  EXPECT_NE(damaged.keyError.message().find("update-keys.pub"), std::string::npos) << damaged.keyError.message();
}

// A bundle updater that logs to `logger` and never ends a running program
// (the default ends every agent of this user by name).
binaryUpdater quietUpdater(const Logger& logger, UpdateTrust trust) {
  binaryUpdater u;
  u.client = HttpClient{};
  u.logger = logger;
  u.ops.stopRunning = [](const std::string&) { return Error{}; };
  u.trust = std::move(trust);
  return u;
}

// The floor a signed update sets stays when its files are rolled back: the
// manifest served before it, or an older one signed earlier, is refused
// after the rollback as it was before, with the bundle's files and marker
// the previous ones.
TEST(SignedFloorTest, ARollbackOfFilesDoesNotLowerTheFloor) {
  TempDir dir;
  const KeyPair key = signature::generateKeyPair();
  const fs::path bin = dir.path / "bin";
  writeAll(bin / "orv-agent", "agent v1");
  writeAll(bin / ".bin-version", "1.0");
  writeAll(bin / ".bin-signed-at", "500");  // the bundle's own floor
  Shelf server;
  server.put("/files/agent", "agent v2");
  const auto publish = [&](const std::string& path, const std::string& version, int64_t signedAt) {
    const std::string doc = json::dump(json::Value{
        {"version", version},
        {"product", "orvane"},
        {"platform", std::string(platform::kUpdatePlatform)},
        {"expires", "2099-01-01T00:00:00Z"},
        {"files", json::Value::array({{{"name", "orv-agent"},
                                       {"url", server.url("/files/agent")},
                                       {"sha256", platform::sha256Hex("agent v2")},
                                       {"size", 8}}})}});
    server.put(path, doc);
    server.put(path + ".minisig",
               signText(key, doc, fmt::format("timestamp:{}\tversion:{}\tfile:doc.json", signedAt, version)));
  };
  publish("/new.json", "2.0", 1000);
  publish("/old.json", "1.5", 900);
  const std::string logPath = dir.str("launcher.log");
  Logger logger = openLog(logPath);
  UpdateTrust trust;
  trust.keys = {key.publicKey};
  binaryUpdater u = quietUpdater(logger, trust);
  u.manifestURL = server.url("/new.json");
  ASSERT_FALSE(u.checkAndUpdate(platform::utf8Path(bin)));
  ASSERT_EQ(readAll(bin / "orv-agent"), "agent v2");
  auto j = readBinJournal(platform::utf8Path(bin));
  ASSERT_TRUE(j.ok() && j->has_value());
  // Its agent did not start: the files and the marker go back, the floor stays.
  u.rollBackFailed(platform::utf8Path(bin), **j, "exited at once");
  EXPECT_EQ(readAll(bin / "orv-agent"), "agent v1");
  EXPECT_EQ(readAll(bin / ".bin-version"), "1.0");
  EXPECT_EQ(readAll(bin / ".bin-signed-at"), "1000");

  u.manifestURL = server.url("/old.json");
  const Error err = u.checkAndUpdate(platform::utf8Path(bin));
  EXPECT_TRUE(err.is(errUntrustedDocument)) << err.message();
  EXPECT_EQ(readAll(bin / "orv-agent"), "agent v1");
  (void)logger->close();
  const std::string log = readAll(logPath);
  EXPECT_NE(log.find("bin update: untrusted bin manifest " + server.url("/old.json") +
                     ": replayed: signed at 900, before the last applied update (signed at 1000)"),
            std::string::npos)
      << log;
}

// A key file that is there is a promise of checks: when it holds no key or
// cannot be read (a pipe, a folder, a broken link, a file far too large),
// every document is refused with a line that says so, and reading it never
// waits on a pipe nor reads a huge file whole.
struct KeyFileCase {
  const char* name;
  std::function<bool(const fs::path& keys)> make;  // false: not possible on this system
  const char* reason;                              // in the key error's message
};
void PrintTo(const KeyFileCase& c, std::ostream* os) { *os << c.name; }

class DamagedKeyFile : public ::testing::TestWithParam<KeyFileCase> {};

TEST_P(DamagedKeyFile, StopsUpdatesWithALine) {
  const KeyFileCase& c = GetParam();
  TempDir dir;
  const fs::path keys = dir.path / "update-keys.pub";
  if (!c.make(keys)) GTEST_SKIP() << "not possible on this system";
  auto loading = std::async(std::launch::async, [&] { return loadUpdateTrust(dir.str()); });
  if (loading.wait_for(20s) != std::future_status::ready) {
    // Let the stuck read end, so the test can.
    std::ofstream(keys) << "";
    ADD_FAILURE() << "reading the key file did not end";
  }
  const UpdateTrust trust = loading.get();
  EXPECT_TRUE(trust.required());
  EXPECT_NE(trust.keyError.message().find("update-keys.pub"), std::string::npos) << trust.keyError.message();
  EXPECT_NE(trust.keyError.message().find(c.reason), std::string::npos) << trust.keyError.message();

  // An unsigned manifest is refused, one line says why, nothing is fetched
  // beyond the manifest.
  Shelf server;
  server.put("/files/agent", "agent v2");
  server.put("/doc.json", json::dump(json::Value{{"version", "2.0"},
                                                 {"files", json::Value::array({{{"name", "orv-agent"},
                                                                                {"url", server.url("/files/agent")},
                                                                                {"sha256", platform::sha256Hex("agent v2")}}})}}));
  const fs::path bin = dir.path / "bin";
  writeAll(bin / "orv-agent", "agent v1");
  const std::string logPath = dir.str("launcher.log");
  Logger logger = openLog(logPath);
  binaryUpdater u = quietUpdater(logger, trust);
  u.manifestURL = server.url("/doc.json");
  const Error err = u.checkAndUpdate(platform::utf8Path(bin));
  (void)logger->close();
  EXPECT_TRUE(err.is(errUntrustedDocument)) << err.message();
  EXPECT_EQ(readAll(bin / "orv-agent"), "agent v1");
  EXPECT_EQ(server.gets("/files/agent"), 0);
  const std::string log = readAll(logPath);
  const std::string line = "bin update: untrusted bin manifest " + server.url("/doc.json") +
                           ": the trusted keys cannot be read: ";
  EXPECT_NE(log.find(line), std::string::npos) << log;
  EXPECT_EQ(log.find("bin update: ", log.find(line) + 1), std::string::npos) << log;
}

INSTANTIATE_TEST_SUITE_P(
    Files, DamagedKeyFile,
    ::testing::Values(
        KeyFileCase{"Empty", [](const fs::path& k) { return writeAll(k, ""), true; }, "holds no key"},
        KeyFileCase{"OnlyComments", [](const fs::path& k) { return writeAll(k, "# the release key\n\n"), true; },
                    "holds no key"},
        KeyFileCase{"NamedPipe", [](const fs::path& k) { return testkit::makeNamedPipe(k); }, "not a regular file"},
        KeyFileCase{"Folder", [](const fs::path& k) { return fs::create_directories(k); }, ""},
        KeyFileCase{"BrokenLink",
                    [](const fs::path& k) {
                      std::error_code ec;
                      fs::create_symlink(k.parent_path() / "gone.pub", k, ec);
                      return !ec;
                    },
                    ""},
        KeyFileCase{"FarTooLarge",
                    [](const fs::path& k) {
                      // 200 MB of key lines would be read whole otherwise.
                      writeAll(k, signature::formatPublicKey(signature::generateKeyPair().publicKey));
                      fs::resize_file(k, 200ull * 1024 * 1024);
                      return true;
                    },
                    "larger than 65536 bytes"}),
    [](const ::testing::TestParamInfo<KeyFileCase>& info) { return std::string(info.param.name); });

// A release built with its own keys never takes an unsigned document, with
// or without a key file.
TEST(UpdateTrustTest, BuiltInKeysAlwaysRequireSignatures) {
  const std::string line = signature::formatPublicKey(signature::generateKeyPair().publicKey);
  const UpdateTrust t = parseUpdateTrust(line.substr(line.find('\n') + 1), "", "update-keys.pub");
  EXPECT_TRUE(t.required());
  EXPECT_FALSE(t.keyError) << t.keyError.message();
}

// The standard minisign tool signs a manifest, its own .pub file goes into
// the program folder's key list, and the bundle updater applies it; the
// same signature over a tampered manifest is refused.
TEST(UpdateTrustTest, ManifestSignedWithMinisignApplies) {
  if (!testkit::runTool("minisign", {"-v"})) GTEST_SKIP() << "minisign is not installed";
  TempDir dir;
  const fs::path bin = dir.path / "bin";
  writeAll(bin / "orv-agent", "agent v1");
  const std::string pub = dir.str("minisign.pub");
  const std::string sec = dir.str("minisign.key");
  ASSERT_TRUE(testkit::runTool("minisign", {"-G", "-W", "-p", pub, "-s", sec}));
  writeAll(dir.path / "update-keys.pub",
           signature::formatPublicKey(signature::generateKeyPair().publicKey) + readAll(pub));

  Shelf server;
  server.put("/files/agent", "agent v2");
  const std::string manifest =
      json::dump(json::Value{{"version", "2.0"},
                             {"product", "orvane"},
                             {"platform", std::string(platform::kUpdatePlatform)},
                             {"expires", "2099-01-01T00:00:00Z"},
                             {"files", json::Value::array({{{"name", "orv-agent"},
                                                            {"url", server.url("/files/agent")},
                                                            {"sha256", platform::sha256Hex("agent v2")},
                                                            {"size", 8}}})}}) +
      "\n";
  const std::string doc = dir.str("bin-latest.json");
  writeAll(doc, manifest);
  ASSERT_TRUE(testkit::runTool(
      "minisign", {"-S", "-s", sec, "-m", doc, "-t", "timestamp:1700000000\tversion:2.0\tfile:bin-latest.json"}));
  std::string tampered = manifest;
  tampered.replace(tampered.find("2.0"), 3, "2.1");
  server.put("/good.json", manifest);
  server.put("/good.json.minisig", readAll(doc + ".minisig"));
  server.put("/bad.json", tampered);
  server.put("/bad.json.minisig", readAll(doc + ".minisig"));

  const std::string logPath = dir.str("launcher.log");
  Logger logger = openLog(logPath);
  binaryUpdater u = quietUpdater(logger, loadUpdateTrust(dir.str()));
  ASSERT_EQ(u.trust.keys.size(), 2u) << u.trust.keyError.message();

  u.manifestURL = server.url("/bad.json");
  u.checkAndUpdate(platform::utf8Path(bin));
  EXPECT_EQ(readAll(bin / "orv-agent"), "agent v1");
  u.manifestURL = server.url("/good.json");
  u.checkAndUpdate(platform::utf8Path(bin));
  EXPECT_EQ(readAll(bin / "orv-agent"), "agent v2");
  EXPECT_EQ(readAll(bin / ".bin-signed-at"), "1700000000");
  (void)logger->close();
  const std::string log = readAll(logPath);
  EXPECT_NE(log.find("bin update: untrusted bin manifest " + server.url("/bad.json") + ": bad signature"),
            std::string::npos)
      << log;
}

}  // namespace
}  // namespace orv::launcher
