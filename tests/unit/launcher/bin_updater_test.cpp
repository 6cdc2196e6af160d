#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <functional>

#include <chrono>
#include <limits>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "common/json.hpp"
#include "launcher/agent.hpp"
#include "launcher/launcher.hpp"
#include "launcher/update/bin_updater.hpp"
#include "launcher_test_support.hpp"
#include "platform/crypto.hpp"
#include "platform/env.hpp"
#include "platform/paths.hpp"
#include "platform/process.hpp"

namespace orv::launcher {
namespace {

using namespace orv::launcher::testing;

// One file of a test manifest. The name is passed on unchecked, so that tests can publish hostile
// ones, and a wrong digest can be given in place of the computed one.
struct Entry {
  std::string name;
  std::string path;  // served at this path of the test server
  std::string sha;   // empty: the digest of the served content
};

class BinUpdaterTest : public ::testing::Test {
 protected:
  TempDir dir;
  fs::path bin = dir.path / "bin";
  // Lies beside "bin" and not in it, so the tests that list the folder's whole content do not find
  // the log there.
  std::string logPath = dir.str("launcher.log");
  Logger logger = openLog(logPath);
  TestServer server;
  std::map<std::string, std::string> content;  // served path -> bytes
  // Counts calls of the stop hook. As agents are stopped between downloading and replacing, 0
  // means that a run ended before it touched the installed files.
  int stops = 0;

  BinUpdaterTest() { fs::create_directories(bin); }
  // The log is closed before the members, the temporary folder among them, are destroyed; an open
  // file can keep its folder from being removed on Windows.
  ~BinUpdaterTest() override { (void)logger->close(); }

  // Keeps a copy of the served bytes, from which manifest() computes the digest. Content served
  // directly through the server has no copy, so its entry needs an explicit digest.
  void file(const std::string& path, std::string bytes) {
    content[path] = bytes;
    server.serve(path, std::move(bytes));
  }

  std::string manifest(const std::string& version, const std::vector<Entry>& entries) {
    json::Value files = json::Value::array();
    for (const auto& e : entries) {
      files.push_back({{"name", e.name},
                       {"url", server.url(e.path)},
                       {"sha256", e.sha.empty() ? platform::sha256Hex(content[e.path]) : e.sha}});
    }
    return json::dump(json::Value{{"version", version}, {"files", files}});
  }

  // Serves the manifest built from `entries` once the server runs.
  void publish(const std::string& version, const std::vector<Entry>& entries) {
    server.srv().Get("/manifest.json", [this, version, entries](const httplib::Request&, httplib::Response& res) {
      res.set_content(manifest(version, entries), "application/json");
    });
  }

  // Makes a new updater for each run, as a new launcher start would. Its stop hook only counts, so
  // that no real process is ended.
  binaryUpdater updater(const std::string& manifestPath = "/manifest.json") {
    binaryUpdater u;
    u.client = HttpClient{};
    u.manifestURL = server.url(manifestPath);
    u.logger = logger;
    u.ops.stopRunning = [this](const std::string&) {
      ++stops;
      return Error{};
    };
    return u;
  }

  std::string logText() { return readAll(logPath); }

  // An applied update waits, its kept files and journal beside it, for its
  // agent's first start; this confirms it as that start would.
  void confirmPending(const fs::path& binDir) {
    auto j = readBinJournal(platform::utf8Path(binDir));
    ASSERT_TRUE(j.ok()) << j.error().message();
    ASSERT_TRUE(j->has_value()) << "no update awaits its check";
    EXPECT_EQ((*j)->stage, BinUpdateStage::awaitingCheck);
    EXPECT_TRUE(fs::is_directory(binDir / ".previous"));
    // Confirming removes the kept files and the journal, which is why callers can list "bin"
    // afterwards and find just the installed files.
    updater().confirm(platform::utf8Path(binDir), **j);
  }

  std::vector<std::string> logMessages() {
    std::vector<std::string> out;
    std::istringstream in(logText());
    // Cuts off the time stamp: ten characters of date, a blank, eight of time and another blank
    // make 20. A shorter line is kept whole.
    for (std::string line; std::getline(in, line);) out.push_back(line.size() > 20 ? line.substr(20) : line);
    return out;
  }

  void expectNoTemporaries() { EXPECT_TRUE(namesContaining(bin, ".download-").empty()); }
  // For the test that creates a folder with a matching name: the clean-up takes files, and this
  // folder has to survive it.
  void expectOnlyTheFolderLeft() {
    EXPECT_EQ(namesContaining(bin, ".download-"), std::vector<std::string>{"kept.download-folder"});
  }
};

TEST_F(BinUpdaterTest, MarkerAgainstManifestVersionTable) {
  // Versions are compared number by number, with missing parts as zero: 1.2 equals 1.2.0, and 1.10
  // is newer than 1.2 although it sorts before it as text. White space around the marker is
  // ignored, and a missing or empty marker counts as 0, so even 0.1 is newer.
  const struct {
    const char* marker;  // nullptr: no marker file
    const char* version;
    bool applied;
  } cases[] = {
      {nullptr, "0", false},   {nullptr, "1.0.0", true}, {"1.2.0", "1.2", false},
      {"1.2", "1.10", true},   {" 2.0\n", "2.0.0", false}, {"", "0.1", true},
  };
  file("/agent", "agent v2");
  std::string current;
  // The handler reads `current` at each request, so one running server can offer a different
  // version for each case.
  server.srv().Get("/manifest.json", [&](const httplib::Request&, httplib::Response& res) {
    res.set_content(manifest(current, {{"orv-agent", "/agent", ""}}), "application/json");
  });
  server.start();
  for (const auto& c : cases) {
    std::error_code ec;
    // An applied case leaves its marker and agent behind. Without removing both, the next case
    // would start from the wrong version, and the file's presence would say nothing about its own
    // run.
    fs::remove(bin / ".bin-version", ec);
    fs::remove(bin / "orv-agent", ec);
    if (c.marker) writeAll(bin / ".bin-version", c.marker);
    current = c.version;
    stops = 0;
    updater().checkAndUpdate(platform::utf8Path(bin));
    EXPECT_EQ(fs::exists(bin / "orv-agent"), c.applied) << c.version;
    EXPECT_EQ(stops, c.applied ? 1 : 0) << c.version;
    if (c.applied) {
      // The marker takes the version as the manifest spells it, not in a normalised form.
      EXPECT_EQ(readAll(bin / ".bin-version"), std::string(c.version));
      // Where the file system keeps modes, the program has to be executable (0755) and the marker
      // plain (0644).
      if (testkit::fileModesKept()) {
        EXPECT_EQ(fs::status(bin / "orv-agent").permissions() & fs::perms::all,
                  fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec | fs::perms::others_read |
                      fs::perms::others_exec);
        EXPECT_EQ(fs::status(bin / ".bin-version").permissions() & fs::perms::all,
                  fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read | fs::perms::others_read);
      }
    } else if (c.marker) {
      EXPECT_EQ(readAll(bin / ".bin-version"), c.marker);
    }
    expectNoTemporaries();
  }
  const auto lines = logMessages();
  // Three of the six cases apply an update, and the log is not emptied between them. A run that
  // finds nothing newer adds no line.
  ASSERT_EQ(lines.size(), 3u) << logText();  // quiet when not newer
  EXPECT_EQ(lines[0], "bin update: applied bundle version 1.0.0 (1/1 binaries)");
  EXPECT_EQ(lines[1], "bin update: applied bundle version 1.10 (1/1 binaries)");
}

TEST_F(BinUpdaterTest, EntryNamesAreReducedToTheirLastElement) {
  // Both kinds of slash separate folders, and a trailing one is ignored, so "dir/" gives "dir". A
  // leading drive letter is dropped, as in c:tool.exe, while a colon further on would name a
  // stream of the file and is refused. Device names are refused in either letter case, with an
  // extension, and with a superscript digit as in COM¹.
  const struct {
    std::string name;
    const char* want;  // "" means skipped
  } cases[] = {
      {"..\\..\\tool.exe", "tool.exe"}, {"sub/tool.exe", "tool.exe"}, {"C:\\Windows\\evil.exe", "evil.exe"},
      {"c:tool.exe", "tool.exe"},       {"/etc/passwd", "passwd"},    {"  hysteria.exe  ", "hysteria.exe"},
      {"dir/", "dir"},                  {"", ""},                     {".", ""},
      {"\\", ""},                       {"/", ""},                    {"    ", ""},
      {"..", ""},                       {"a/..", ""},                 {"C:", ""},
      // Names Windows takes for something other than a plain file.
      {"tool.exe:stream", ""},          {"bin/a:b", ""},              {"NUL", ""},
      {"con", ""},                      {"Con.txt", ""},              {"aux.tar.gz", ""},
      {"PRN", ""},                      {"COM1", ""},                 {"lpt9.dll", ""},
      {"COM\u00b9", ""},                 {"CONIN$", ""},               {"nul .txt", ""},
      {"tool.exe.", ""},                {"tool.exe. ", ""},           {"a<b", ""},
      {"a|b", ""},                      {"a?b", ""},                  {"a*b", ""},
      {"a\"b", ""},                     {std::string("a\x01b"), ""},   {"a>b", ""},
      {std::string("to\0ol", 5), ""},
      // Close to device names, yet plain files.
      {"console.exe", "console.exe"},   {"COM10", "COM10"},           {"nully", "nully"},
      {"lpt.txt", "lpt.txt"},           {"auxiliary", "auxiliary"},   {"a.b.exe", "a.b.exe"},
  };
  for (const auto& c : cases) EXPECT_EQ(binaryEntryName(c.name), c.want) << c.name;
}

TEST_F(BinUpdaterTest, HostileNamesLandInBin) {
  file("/t", "tool");
  file("/p", "pw");
  // Both names climb out of "bin" if joined to it as they are. They are reduced to tool.exe and
  // passwd, and the files are still installed under those names.
  publish("1.0", {{"..\\..\\tool.exe", "/t", ""}, {"/../../passwd", "/p", ""}});
  server.start();
  updater().checkAndUpdate(platform::utf8Path(bin));
  EXPECT_EQ(readAll(bin / "tool.exe"), "tool");
  EXPECT_EQ(readAll(bin / "passwd"), "pw");
  EXPECT_FALSE(fs::exists(dir.path / "tool.exe"));
  EXPECT_EQ(logMessages().back(), "bin update: applied bundle version 1.0 (2/2 binaries)");
}

// Skipped names hold nothing back: the rest is applied and the marker written.
TEST_F(BinUpdaterTest, WindowsOnlyHostileNamesAreSkipped) {
  file("/t", "tool");
  file("/x", "hostile");
  // The three hostile entries would overwrite or shadow something on Windows, and they are skipped
  // on other systems too. They do not count in the log's total, hence 1/1 and not 1/4.
  publish("2.0", {{"tool.exe", "/t", ""}, {"tool.exe:evil", "/x", ""}, {"NUL", "/x", ""}, {"tool.exe.", "/x", ""}});
  server.start();
  updater().checkAndUpdate(platform::utf8Path(bin));
  EXPECT_EQ(readAll(bin / "tool.exe"), "tool");
  EXPECT_EQ(readAll(bin / ".bin-version"), "2.0");
  EXPECT_EQ(logMessages().back(), "bin update: applied bundle version 2.0 (1/1 binaries)");
  confirmPending(bin);
  EXPECT_EQ(namesContaining(bin, "").size(), 2u);  // tool.exe and the marker
}

// Names the updater's own leftovers take (an unfinished download, a restore
// under way) are refused with a line each: installed, such a file would be
// removed as a leftover at the next start and never fetched again. The rest
// of the bundle is applied, and what it installed is still there after the
// next start's clean-up.
TEST_F(BinUpdaterTest, NamesOfTheUpdatersLeftoversAreRefused) {
  file("/t", "tool");
  file("/x", "leftover-named");
  publish("2.0", {{"tool", "/t", ""},
                  {"tool.download-1", "/x", ""},
                  {"tool.restore-tmp", "/x", ""},
                  {"TOOL.Download-x", "/x", ""},
                  {"tool.RESTORE-TMP", "/x", ""}});
  server.start();
  updater().checkAndUpdate(platform::utf8Path(bin));
  const std::vector<std::string> want = {
      "bin update: tool.download-1: refused, the updater keeps files of its own under this name",
      "bin update: tool.restore-tmp: refused, the updater keeps files of its own under this name",
      "bin update: TOOL.Download-x: refused, the updater keeps files of its own under this name",
      "bin update: tool.RESTORE-TMP: refused, the updater keeps files of its own under this name",
      "bin update: applied bundle version 2.0 (1/1 binaries)"};
  EXPECT_EQ(logMessages(), want);
  confirmPending(bin);
  removeRollbackLeftovers(platform::utf8Path(bin));
  ASSERT_TRUE(removeDownloadLeftovers(platform::utf8Path(bin)).ok());
  EXPECT_EQ(readAll(bin / "tool"), "tool");
  EXPECT_EQ(namesContaining(bin, "").size(), 2u);  // tool and the marker
}

// Most users' program folder holds Chinese letters and a blank: the update
// is downloaded, checked and put in place there, and nothing is left beside.
TEST_F(BinUpdaterTest, ReplacesFilesInAFolderNamedInChinese) {
  const fs::path cn = dir.path / platform::pathFromUtf8("程序/张伟 的 Orvane/bin");
  // The tests' usual "bin" is not used here; the updater is handed this folder's path as UTF-8.
  fs::create_directories(cn);
  writeAll(cn / "orv-agent.exe", "old agent");
  writeAll(cn / ".bin-version", "1.0");
  file("/agent", "new agent");
  publish("2.0", {{"orv-agent.exe", "/agent", ""}});
  server.start();
  updater().checkAndUpdate(platform::utf8Path(cn));
  EXPECT_EQ(stops, 1);
  EXPECT_EQ(readAll(cn / "orv-agent.exe"), "new agent");
  EXPECT_EQ(readAll(cn / ".bin-version"), "2.0");
  EXPECT_EQ(logMessages().back(), "bin update: applied bundle version 2.0 (1/1 binaries)");
  // The update has to be confirmed before the listing, because .previous and the journal stand in
  // the folder until then.
  confirmPending(cn);
  EXPECT_EQ(namesContaining(cn, "").size(), 2u);  // the agent and the marker
}

// A manifest is read only up to the end of its first JSON value and never
// past 1 MiB, counted after decompression.
TEST_F(BinUpdaterTest, ManifestBodyIsBounded) {
  file("/t", "tool");
  // A body that goes on and on after the manifest.
  constexpr size_t kTrailer = 64 * 1024 * 1024;
  std::atomic<size_t> trailerSent{0};
  server.srv().Get("/endless.json", [&](const httplib::Request&, httplib::Response& res) {
    const std::string doc = manifest("5.0", {{"tool", "/t", ""}});
    // The text is captured by value because the provider runs after this handler has returned and
    // its local variable is gone.
    res.set_chunked_content_provider("application/octet-stream", [&, doc](size_t, httplib::DataSink& sink) {
      if (!sink.write(doc.data(), doc.size())) return false;
      const std::string pad(64 * 1024, ' ');
      // The loop also ends when release is set, so a stuck transfer cannot keep the server from
      // stopping.
      while (trailerSent.load() < kTrailer && !server.release.load()) {
        // A failed write means that the client has closed the connection, which is the expected
        // end here.
        if (!sink.write(pad.data(), pad.size())) return false;
        trailerSent += pad.size();
      }
      sink.done();
      return true;
    });
  });
  // A value that is still open after 2 MiB.
  server.serve("/huge.json", R"({"version":"6.0","files":[],"pad":")" + std::string(2 * 1024 * 1024, 'x'));
  // 64 MiB of blanks compressed to a few dozen KiB.
  server.srv().Get("/bomb.json", [](const httplib::Request&, httplib::Response& res) {
    res.set_header("Content-Encoding", "gzip");
    res.set_content(testkit::gzipped(std::string(64 * 1024 * 1024, ' ')), "application/octet-stream");
  });
  server.start();

  updater("/endless.json").checkAndUpdate(platform::utf8Path(bin));
  // The first JSON value was complete, so the update is applied although the body had not ended.
  EXPECT_EQ(readAll(bin / "tool"), "tool") << logText();
  EXPECT_EQ(readAll(bin / ".bin-version"), "5.0");
  EXPECT_LT(trailerSent.load(), kTrailer) << "the body after the manifest was read to its end";

  for (const char* path : {"/huge.json", "/bomb.json"}) {
    std::error_code ec;
    // Empties the log, so that the comparison below sees the line of this run alone.
    fs::resize_file(platform::pathFromUtf8(logPath), 0, ec);
    updater(path).checkAndUpdate(platform::utf8Path(bin));
    // Both bodies end in the same error: in one the value is still open at 1 MiB, in the other no
    // value has begun after 1 MiB of unpacked blanks.
    EXPECT_EQ(logMessages(), std::vector<std::string>{"bin update: decode bin manifest: document larger than "
                                                      "1048576 bytes"})
        << path;
  }
  EXPECT_EQ(readAll(bin / ".bin-version"), "5.0");
}

TEST_F(BinUpdaterTest, NothingToDoWhenNoFileRemains) {
  file("/x", "x");
  // None of these names leaves a usable file name, so the bundle is as empty as the one in
  // /empty.json.
  publish("3.0", {{"", "/x", ""}, {".", "/x", ""}, {"\\", "/x", ""}, {"   ", "/x", ""}});
  server.srv().Get("/empty.json", [](const httplib::Request&, httplib::Response& res) {
    res.set_content(R"({"version":"3.0","files":[]})", "application/json");
  });
  server.start();
  updater().checkAndUpdate(platform::utf8Path(bin));
  updater("/empty.json").checkAndUpdate(platform::utf8Path(bin));
  EXPECT_EQ(server.requests.load(), 2);  // the manifests only
  EXPECT_EQ(stops, 0);
  EXPECT_EQ(logText(), "");
  // Although 3.0 is newer, no marker is written for a bundle that installed nothing, so a later
  // manifest of the same version with real files can still be applied.
  EXPECT_FALSE(fs::exists(bin / ".bin-version"));
}

TEST_F(BinUpdaterTest, DownloadPhaseIsAllOrNothing) {
  writeAll(bin / "one", "old one");
  writeAll(bin / "two", "old two");
  writeAll(bin / ".bin-version", "1.0");
  file("/one", "new one");
  file("/two", "new two");
  file("/three", "new three");
  // The digest of "two" has the right form but cannot match. It stands in the middle, so "one" has
  // already been downloaded and has to be removed again.
  publish("2.0", {{"one", "/one", ""}, {"two", "/two", std::string(64, 'f')}, {"three", "/three", ""}});
  server.start();
  updater().checkAndUpdate(platform::utf8Path(bin));
  // Agents are stopped after the whole bundle has been checked. A bad download therefore costs the
  // user no running agent.
  EXPECT_EQ(stops, 0);
  EXPECT_EQ(readAll(bin / "one"), "old one");
  EXPECT_EQ(readAll(bin / "two"), "old two");
  EXPECT_FALSE(fs::exists(bin / "three"));
  EXPECT_EQ(readAll(bin / ".bin-version"), "1.0");
  expectNoTemporaries();
  const auto lines = logMessages();
  ASSERT_EQ(lines.size(), 1u) << logText();
  EXPECT_EQ(lines[0], "bin update: two: sha256 mismatch: want " + std::string(64, 'f') + " got " +
                          platform::sha256Hex("new two"));
}

TEST_F(BinUpdaterTest, DownloadErrorsTable) {
  const std::string big(64 * 1024, 'b');
  file("/ok", "ok");
  server.serve("/missing", "no", 404);
  server.serveTruncated("/truncated", big);
  server.serveStalled("/stalled", big);
  server.redirect("/moved", "/ok");
  server.start();
  // The digest "00" is enough where the download fails first, since the digest is compared after
  // the body has arrived. The last case shows that blanks around the URL and digest are ignored,
  // that capitals in the digest are accepted and that a redirect is followed.
  const struct {
    binaryFileMeta meta;
    const char* errPrefix;  // nullptr: success
  } cases[] = {
      {{"a", "", "00"}, "missing url/sha256"},
      {{"a", server.url("/ok"), "  "}, "missing url/sha256"},
      {{"a", server.url("/missing"), "00"}, "download: status 404 Not Found"},
      {{"a", server.url("/truncated"), platform::sha256Hex(big)}, "write temp: "},
      {{"a", server.url("/stalled"), platform::sha256Hex(big)}, "write temp: "},
      {{"a", "http://127.0.0.1:1/nothing", "00"}, "download: "},
      {{"a", server.url("/ok"), std::string(64, 'f')}, "sha256 mismatch: want ffff"},
      {{"a", " " + server.url("/moved") + " ", " " + upper(platform::sha256Hex("ok")) + " "}, nullptr},
  };
  binaryUpdater u = updater();
  u.client = HttpClient{};
  // Bounds the wait for the server that stalls in the middle of a body; one second is ample for
  // the loopback cases.
  u.client->timeout = std::chrono::milliseconds(1000);
  for (const auto& c : cases) {
    auto tmp = u.downloadAndVerify(c.meta, platform::utf8Path(bin));
    if (c.errPrefix == nullptr) {
      ASSERT_TRUE(tmp.ok()) << tmp.error().message();
      EXPECT_EQ(readAll(*tmp), "ok");
      // The temporary file lies in "bin" and is named after its target plus ".download-". The next
      // run's clean-up finds leftovers by that pattern.
      EXPECT_EQ(platform::fileName(*tmp).rfind("a.download-", 0), 0u) << *tmp;
      fs::remove(platform::pathFromUtf8(*tmp));
    } else {
      ASSERT_FALSE(tmp.ok()) << c.meta.URL;
      EXPECT_EQ(tmp.error().message().rfind(c.errPrefix, 0), 0u) << c.meta.URL << ": " << tmp.error().message();
      // Only a wrong digest carries the sentinel, through any wrapping.
      EXPECT_EQ(Error::wrap("bin update", tmp.error()).is(errSHA256Mismatch),
                std::string_view(c.errPrefix).starts_with("sha256 mismatch"))
          << tmp.error().message();
    }
    expectNoTemporaries();
  }
}

// Each bundle file is bounded: by its size in the manifest when given, else by
// the updater's setting; a body that goes on forever (here: zeros without an
// end) stops there and leaves nothing. A disk without room is never written.
TEST_F(BinUpdaterTest, DownloadsAreBoundedBySizeAndFreeSpace) {
  const std::string body(300 * 1024, 'x');
  file("/body", body);
  server.srv().Get("/endless", [this](const httplib::Request&, httplib::Response& res) {
    res.set_chunked_content_provider("application/octet-stream", [this](size_t, httplib::DataSink& sink) {
      static const std::string zeros(64 * 1024, '\0');
      // Returning false ends the transfer, either because the client has gone or because the test
      // is over.
      return !server.release.load() && sink.write(zeros.data(), zeros.size());
    });
  });
  server.start();
  const std::string sha = platform::sha256Hex(body);
  // A size in the manifest takes the place of the setting, even when it is larger: 300 KiB pass
  // with a setting of 1024 because the entry states 300 KiB. Without a size the setting counts,
  // and a body of exactly the limit is accepted in both cases.
  const struct {
    const char* name;
    std::string path;
    int64_t size;           // in the manifest; 0: not given
    uint64_t maxFileSize;   // the setting
    bool noSpace;           // the disk must keep more free than it has
    const char* wantError;  // nullptr: success
  } cases[] = {
      {"endless body, no size: the setting", "/endless", 0, 1024 * 1024, false, "write temp: download larger than 1048576 bytes"},
      {"endless body, the manifest's size", "/endless", 200 * 1024, kDefaultMaxBinaryFileSize, false,
       "write temp: download larger than 204800 bytes"},
      {"a body longer than its stated size", "/body", 100 * 1024, kDefaultMaxBinaryFileSize, false,
       "write temp: download larger than 102400 bytes"},
      {"exactly the stated size", "/body", 300 * 1024, 1024, false, nullptr},
      {"within the setting", "/body", 0, 300 * 1024, false, nullptr},
      {"no room on the disk", "/body", 0, kDefaultMaxBinaryFileSize, true, "temp file: not enough free space in "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    binaryUpdater u = updater();
    u.maxFileSize = c.maxFileSize;
    // Asks for half of the 64-bit range to stay free, which no disk can offer. Half, unlike the
    // full maximum, leaves room to add a file's size without wrapping round.
    if (c.noSpace) u.client->spaceReserve = std::numeric_limits<uint64_t>::max() / 2;
    binaryFileMeta meta{"agent", server.url(c.path), sha, c.size};
    // The updater's steps are called directly here, so the test sees the error itself and no log
    // or marker is involved.
    auto tmp = u.downloadAndVerify(meta, platform::utf8Path(bin));
    if (c.wantError == nullptr) {
      ASSERT_TRUE(tmp.ok()) << tmp.error().message();
      EXPECT_EQ(readAll(*tmp), body);
      // On success the temporary file belongs to the caller, so the test removes it before
      // checking that none is left.
      fs::remove(platform::pathFromUtf8(*tmp));
    } else {
      ASSERT_FALSE(tmp.ok());
      EXPECT_EQ(tmp.error().message().rfind(c.wantError, 0), 0u) << tmp.error().message();
    }
    expectNoTemporaries();
  }
}

TEST_F(BinUpdaterTest, SizeSettingAndManifestSize) {
  {
    // Blanks around the number are accepted.
    ScopedEnv env("ORV_BIN_MAX_FILE_BYTES", " 4096 ");
    EXPECT_EQ(binMaxFileSize(), 4096u);
  }
  // A value that is not a positive whole number is ignored as a whole: "12x" gives the default and
  // not 12.
  for (const char* bad : {"", "0", "-5", "12x", "lots"}) {
    ScopedEnv env("ORV_BIN_MAX_FILE_BYTES", bad);
    EXPECT_EQ(binMaxFileSize(), kDefaultMaxBinaryFileSize) << bad;
  }
  auto m = decodeBinaryManifest(R"({"version":"2","files":[{"name":"a","url":"u","sha256":"s","size":123},)"
                                R"({"name":"b","url":"u","sha256":"s"}]})");
  ASSERT_TRUE(m.ok()) << m.error().message();
  EXPECT_EQ(m->Files[0].Size, 123);
  // A missing size reads as 0, which downloadAndVerify takes as "not given" and answers with the
  // updater's own limit.
  EXPECT_EQ(m->Files[1].Size, 0);
  // These are JSON fragments put in place of the size: a string, a negative number, a fraction and
  // the largest unsigned 64-bit number, which does not fit the signed field. One bad size makes
  // the whole manifest fail.
  for (const char* bad : {R"("123")", "-1", "1.5", "18446744073709551615"}) {
    auto refused = decodeBinaryManifest(std::string(R"({"version":"2","files":[{"name":"a","size":)") + bad + "}]}");
    EXPECT_FALSE(refused.ok()) << bad;
  }
}

// Killed downloads leave their temporary files; the next run removes them
// before it does anything else, whether or not an update follows. Nothing
// else in "bin" is touched.
TEST_F(BinUpdaterTest, LeftoversOfKilledDownloadsAreRemovedAtStart) {
  writeAll(bin / ".bin-version", "2.0");
  writeAll(bin / "orv-agent", "agent");
  writeAll(bin / "orv-agent.download-a1b2c3", std::string(1000, 'x'));
  writeAll(bin / "hysteria.download-zz", "half");
  writeAll(bin / "notes.txt", "user's");
  fs::create_directories(bin / "kept.download-folder");
  // The same version as the marker and no files, so the run has no update to make and the clean-up
  // alone can account for the changes.
  publish("2.0", {});
  server.start();
  updater().checkAndUpdate(platform::utf8Path(bin));
  expectOnlyTheFolderLeft();
  EXPECT_EQ(readAll(bin / "orv-agent"), "agent");
  EXPECT_EQ(readAll(bin / "notes.txt"), "user's");
  EXPECT_TRUE(fs::is_directory(bin / "kept.download-folder"));
  // The count covers the two files; the folder with the matching name is neither removed nor
  // counted.
  EXPECT_EQ(logMessages(), std::vector<std::string>{"bin update: removed 2 unfinished downloads"});
}

// The launcher being ended stops a download where it is and removes its
// file; nothing is replaced.
TEST_F(BinUpdaterTest, AStopRequestEndsADownloadAndUndoesIt) {
  writeAll(bin / "one", "old one");
  server.serveStalled("/stalled", std::string(64 * 1024, 's'));
  file("/one", "new one");
  // The first file arrives in full and the second hangs, so the stop has two temporary files to
  // undo, one finished and one not.
  publish("2.0", {{"one", "/one", ""}, {"two", "/stalled", std::string(64, 'a')}});
  server.start();
  std::atomic<bool> stop{false};
  binaryUpdater u = updater();
  // The client asks this hook while a transfer is running, so the stalled download can end without
  // waiting for more bytes.
  u.client->ops.keepGoing = [&] { return !stop.load(); };
  std::thread stopper([&] {
    // Asked once the download is under way, as a signal would.
    while (namesContaining(bin, "two.download-").empty() && !server.release.load()) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    stop = true;
  });
  u.checkAndUpdate(platform::utf8Path(bin));
  // Set before the join: if the second download never began, this is what ends the stopper's loop,
  // and join() would otherwise hang.
  server.release = true;
  stopper.join();
  EXPECT_EQ(stops, 0);
  EXPECT_EQ(readAll(bin / "one"), "old one");
  expectNoTemporaries();
  EXPECT_EQ(logMessages(), std::vector<std::string>{"bin update: two: write temp: stopped: the launcher is ending"});
}

TEST_F(BinUpdaterTest, ReplacePhaseIsAllOrNothing) {
  file("/1", "first");
  file("/2", "second");
  file("/3", "third");
  writeAll(bin / "one", "old one");
  writeAll(bin / ".bin-version", "4.0");
  // A non-empty folder where the second file goes cannot be replaced.
  writeAll(bin / "two" / "in-use", "x");
  publish("5.0", {{"one", "/1", ""}, {"two", "/2", ""}, {"three", "/3", ""}});
  server.start();
  updater().checkAndUpdate(platform::utf8Path(bin));
  // Unlike a failed download, a failed replacement happens after the agents were stopped.
  EXPECT_EQ(stops, 1);
  // The first file is back and the third, which "bin" did not have, never came.
  EXPECT_EQ(readAll(bin / "one"), "old one");
  EXPECT_FALSE(fs::exists(bin / "three"));
  EXPECT_EQ(readAll(bin / "two" / "in-use"), "x");
  EXPECT_EQ(readAll(bin / ".bin-version"), "4.0");
  // The full listing shows that the kept files, the journal and the downloads of all three files
  // are gone after the rollback.
  std::vector<std::string> left = namesContaining(bin, "");
  std::sort(left.begin(), left.end());
  EXPECT_EQ(left, (std::vector<std::string>{".bin-version", "one", "two"}));
  const auto lines = logMessages();
  ASSERT_EQ(lines.size(), 3u) << logText();
  // The reason comes first, then the decision to restore, then its result; the system's own error
  // text varies and is not compared.
  EXPECT_EQ(lines[0].rfind("bin update: replace two: ", 0), 0u) << lines[0];
  EXPECT_EQ(lines[1], "bin update: version 5.0 not applied; restoring version 4.0");
  EXPECT_EQ(lines[2], "bin update: restored version 4.0");

  // The next start tries the whole bundle again.
  fs::remove_all(bin / "two");
  // The rollback left no .failed-version, as the listing above shows, so the same version may be
  // tried again once the obstacle is gone.
  updater().checkAndUpdate(platform::utf8Path(bin));
  EXPECT_EQ(readAll(bin / "one"), "first");
  EXPECT_EQ(readAll(bin / "two"), "second");
  EXPECT_EQ(readAll(bin / "three"), "third");
  EXPECT_EQ(readAll(bin / ".bin-version"), "5.0");
  EXPECT_EQ(logMessages().back(), "bin update: applied bundle version 5.0 (3/3 binaries)");
}

// What a launcher killed part way through an update leaves, and what the next
// start makes of it: every case ends with "bin" all old or, once the new
// agent is to be checked, all new, and nothing of the updater's own left.
TEST_F(BinUpdaterTest, TheNextStartSettlesWhatAKilledRunLeft) {
  struct Case {
    const char* name;
    // Brings "bin" (old: a=old a, b=old b, marker 1.0) to the state a kill left.
    std::function<void(const std::string& binDir)> leave;
    bool awaitsCheck;  // the new files stay, waiting for their agent's start
  };
  // Takes the first step of an update, which keeps the old files and writes the journal. "c" is
  // named although the old "bin" has no such file: undoing the update has to delete it, not put it
  // back.
  const auto kept = [](const std::string& binDir) {
    auto j = keepPreviousFiles(binDir, "1.0", "2.0", {"a", "b", "c"});
    EXPECT_TRUE(j.ok()) << j.error().message();
    return j.ok() ? *j : binUpdateJournal{};
  };
  // Writes the new files directly, without the updater, so that a case can stop at a chosen point.
  const auto replaceAll = [](const fs::path& b) {
    writeAll(b / "a", "new a");
    writeAll(b / "b", "new b");
    writeAll(b / "c", "new c");
    writeAll(b / ".bin-version", "2.0");
  };
  // Every new file in, the journal at `stage`.
  const auto replacedAt = [&](const std::string& binDir, BinUpdateStage stage) {
    binUpdateJournal j = kept(binDir);
    replaceAll(platform::pathFromUtf8(binDir));
    j.stage = stage;
    EXPECT_FALSE(writeBinJournal(binDir, j));
  };
  // The cases follow the course of an update. Until the journal says awaitingCheck the next start
  // goes back to the old files, even when all the new ones are in place, because nothing records
  // that the replacement was complete.
  const std::vector<Case> cases = {
      {"kept files without a journal", [](const std::string& binDir) {
         writeAll(platform::pathFromUtf8(binDir) / ".previous" / "a", "half");
       }, false},
      {"killed while keeping, after the journal", [&](const std::string& binDir) { kept(binDir); }, false},
      {"killed between two moves", [&](const std::string& binDir) {
         kept(binDir);
         writeAll(platform::pathFromUtf8(binDir) / "a", "new a");
         writeAll(platform::pathFromUtf8(binDir) / "c", "new c");
       }, false},
      {"killed after every move, before the check was recorded", [&](const std::string& binDir) {
         kept(binDir);
         replaceAll(platform::pathFromUtf8(binDir));
       }, false},
      {"killed in the middle of a rollback", [&](const std::string& binDir) {
         // Here "a" is already old again, "b" and "c" are still new, and a half-written restore
         // file lies beside them. The rollback has to be repeatable from this state and must also
         // remove that file.
         replacedAt(binDir, BinUpdateStage::rollingBack);
         writeAll(platform::pathFromUtf8(binDir) / "a", "old a");
         writeAll(platform::pathFromUtf8(binDir) / "b.restore-tmp", "old");
       }, false},
      {"killed before the first start of the new agent",
       [&](const std::string& binDir) { replacedAt(binDir, BinUpdateStage::awaitingCheck); }, true},
  };
  const std::map<std::string, std::string> oldFiles = {{"a", "old a"}, {"b", "old b"}, {".bin-version", "1.0"}};
  const std::map<std::string, std::string> newFiles = {
      {"a", "new a"}, {"b", "new b"}, {"c", "new c"}, {".bin-version", "2.0"}};
  // Takes a snapshot of names and contents. A folder gets a fixed text, so a .previous that was
  // left behind makes the comparison fail.
  const auto content = [&] {
    std::map<std::string, std::string> out;
    for (const auto& name : namesContaining(bin, "")) {
      out[name] = fs::is_directory(bin / name) ? std::string("<folder>") : readAll(bin / name);
    }
    return out;
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The folder is built anew for each case, since the case before has left a rolled-back state
    // or a .failed-version in it.
    fs::remove_all(bin);
    fs::create_directories(bin);
    for (const auto& [name, bytes] : oldFiles) writeAll(bin / name, bytes);
    c.leave(platform::utf8Path(bin));
    stops = 0;
    // finishInterrupted undoes an unfinished update by itself and returns nothing. For an update
    // that awaits its check it changes no file and returns the journal, which the caller passes to
    // confirm or rollBackFailed.
    const auto unchecked = updater().finishInterrupted(platform::utf8Path(bin));
    EXPECT_EQ(unchecked.has_value(), c.awaitsCheck);
    if (!c.awaitsCheck) {
      EXPECT_EQ(content(), oldFiles);
      continue;
    }
    // The check is the launcher's; here both of its outcomes are taken.
    EXPECT_EQ(stops, 0);
    EXPECT_EQ(unchecked->to, "2.0");
    // The new agent that ran when the launcher was killed may run still, and
    // a running program's file cannot be put back on Windows: it is ended
    // first.
    binaryUpdater u = updater();
    std::string agentFileAtStop;
    u.ops.stopRunning = [&](const std::string&) {
      ++stops;
      // Reads the file at the moment of the stop. Finding "new a" proves that the agent is ended
      // before its file is put back; a check afterwards could not show the order.
      agentFileAtStop = readAll(bin / "a");
      return Error{};
    };
    u.rollBackFailed(platform::utf8Path(bin), *unchecked, "exited at once");
    EXPECT_EQ(stops, 1);
    EXPECT_EQ(agentFileAtStop, "new a");
    // Apart from the old files there is a note of the version that failed, which keeps the next
    // run from installing it again.
    auto failed = oldFiles;
    failed[".failed-version"] = "2.0";
    EXPECT_EQ(content(), failed);
  }
  // And the good outcome of the check.
  fs::remove_all(bin);
  fs::create_directories(bin);
  for (const auto& [name, bytes] : oldFiles) writeAll(bin / name, bytes);
  // Notes an earlier failure of another version. newFiles does not contain this file, so
  // confirming has to remove it along with the kept files and the journal.
  writeAll(bin / ".failed-version", "1.5");
  replacedAt(platform::utf8Path(bin), BinUpdateStage::awaitingCheck);
  const auto unchecked = updater().finishInterrupted(platform::utf8Path(bin));
  ASSERT_TRUE(unchecked.has_value());
  updater().confirm(platform::utf8Path(bin), *unchecked);
  EXPECT_EQ(content(), newFiles);
}

// A version whose agent did not start is not downloaded again; a newer one is.
TEST_F(BinUpdaterTest, AFailedVersionIsSkippedUntilANewerOne) {
  file("/agent", "agent v3");
  std::string current = "3.0";
  server.srv().Get("/manifest.json", [&](const httplib::Request&, httplib::Response& res) {
    res.set_content(manifest(current, {{"orv-agent", "/agent", ""}}), "application/json");
  });
  server.start();
  writeAll(bin / ".bin-version", "2.0");
  writeAll(bin / "orv-agent", "agent v2");
  writeAll(bin / ".failed-version", "3.0");
  const int before = server.requests.load();
  updater().checkAndUpdate(platform::utf8Path(bin));
  // One request means that the failed version was recognised from the manifest, before its agent
  // was downloaded.
  EXPECT_EQ(server.requests.load(), before + 1);  // the manifest only
  EXPECT_EQ(readAll(bin / "orv-agent"), "agent v2");
  EXPECT_EQ(stops, 0);
  EXPECT_EQ(logMessages(), std::vector<std::string>{
                               "bin update: version 3.0 is skipped: its agent did not start (waiting for a newer one)"});
  // The .failed-version file still holds 3.0; it blocks that version and not the newer one.
  current = "3.0.1";
  updater().checkAndUpdate(platform::utf8Path(bin));
  EXPECT_EQ(readAll(bin / "orv-agent"), "agent v3");
  EXPECT_EQ(readAll(bin / ".bin-version"), "3.0.1");
}

TEST_F(BinUpdaterTest, SameNameTwiceLaterWins) {
  file("/a", "first copy");
  file("/b", "second copy");
  // Both entries come down to the name "tool", because the folder in the second is dropped.
  publish("1.1", {{"tool", "/a", ""}, {"x/tool", "/b", ""}});
  server.start();
  updater().checkAndUpdate(platform::utf8Path(bin));
  EXPECT_EQ(readAll(bin / "tool"), "second copy");
  // Both entries are counted, although a single file results.
  EXPECT_EQ(logMessages().back(), "bin update: applied bundle version 1.1 (2/2 binaries)");
}

TEST_F(BinUpdaterTest, ManifestErrorsTable) {
  // The cases fail at different steps: fetching, decoding or the check for a version.
  // /blank-version writes its key in capitals and still reaches the last step, where a version of
  // blanks counts as missing.
  const struct {
    const char* path;
    const char* body;
    int status;
    const char* want;  // whole log message, or its prefix when it ends in ": "
  } cases[] = {
      {"/404", "nope", 404, "bin update: fetch bin manifest: status 404 Not Found"},
      {"/html", "<html></html>", 200, "bin update: decode bin manifest: "},
      {"/number", R"({"version":2,"files":[]})", 200, "bin update: decode bin manifest: "},
      {"/files-object", R"({"version":"2","files":{"name":"a"}})", 200, "bin update: decode bin manifest: "},
      {"/files-string", R"({"version":"2","files":["a"]})", 200, "bin update: decode bin manifest: "},
      {"/name-number", R"({"version":"2","files":[{"name":1}]})", 200, "bin update: decode bin manifest: "},
      {"/no-version", R"({"files":[]})", 200, "bin update: bin manifest missing version"},
      {"/blank-version", R"({"VERSION":"  "})", 200, "bin update: bin manifest missing version"},
  };
  for (const auto& c : cases) server.serve(c.path, c.body, c.status);
  server.start();
  for (const auto& c : cases) {
    std::error_code ec;
    // The log is emptied for each case, so the count of one below proves that each failure is
    // reported once.
    fs::resize_file(platform::pathFromUtf8(logPath), 0, ec);
    updater(c.path).checkAndUpdate(platform::utf8Path(bin));
    const auto lines = logMessages();
    ASSERT_EQ(lines.size(), 1u) << c.path << ": " << logText();
    const std::string want = c.want;
    if (want.size() >= 2 && want.substr(want.size() - 2) == ": ") {
      EXPECT_EQ(lines[0].rfind(want, 0), 0u) << c.path << ": " << lines[0];
    } else {
      EXPECT_EQ(lines[0], want) << c.path;
    }
  }
  EXPECT_EQ(stops, 0);
  // Not even a marker or a temporary file is created when the manifest cannot be used.
  EXPECT_EQ(namesContaining(bin, "").size(), 0u);
}

TEST_F(BinUpdaterTest, DecodesKeysWithoutRegardToCase) {
  auto m = decodeBinaryManifest(R"({"Version":" 7 ","FILES":[{"Name":"a","URL":"u","Sha256":"S"},null],"x":1})");
  ASSERT_TRUE(m.ok()) << m.error().message();
  EXPECT_EQ(m->Version, " 7 ");  // trimmed by the fetch, not the decoding
  // A null in the file list is kept as an entry with empty fields and does not fail the decoding;
  // an empty name is skipped later on.
  ASSERT_EQ(m->Files.size(), 2u);
  EXPECT_EQ(m->Files[0].Name, "a");
  EXPECT_EQ(m->Files[0].URL, "u");
  EXPECT_EQ(m->Files[0].SHA256, "S");
}

TEST_F(BinUpdaterTest, ReadBinMarker) {
  // A marker that is missing, blank or unreadable reads as version 0, so a newer bundle is
  // installed instead of the run ending in an error.
  EXPECT_EQ(readBinMarker(dir.str("none")), "0");
  writeAll(dir.path / "blank", " \n");
  EXPECT_EQ(readBinMarker(dir.str("blank")), "0");
  writeAll(dir.path / "v", "\t1.2.3\r\n");
  EXPECT_EQ(readBinMarker(dir.str("v")), "1.2.3");
  EXPECT_EQ(readBinMarker(dir.str()), "0");  // a folder cannot be read
}

TEST_F(BinUpdaterTest, UnreachableServerIsOneLogLine) {
  server.start();
  // The address is taken while the server runs. After the stop nothing listens on that port, so
  // the fetch fails on connecting.
  const std::string url = server.url("/manifest.json");
  server.stop();
  binaryUpdater u = updater();
  u.manifestURL = url;
  u.checkAndUpdate(platform::utf8Path(bin));
  const auto lines = logMessages();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].rfind("bin update: fetch bin manifest: ", 0), 0u) << lines[0];
}

TEST_F(BinUpdaterTest, OverHttpsWithTheTestAuthority) {
  if (*kNoTlsTestServers != '\0') GTEST_SKIP() << kNoTlsTestServers;
  ASSERT_TRUE(TestCA::get().ok) << "openssl could not make the test certificates";
  TrustTestCA trust;
  // A second server beside the fixture's. The manifest is written out by hand because manifest()
  // would point to the plain HTTP one.
  TestServer tls(/*tls=*/true);
  const std::string agent = "agent over tls";
  tls.serve("/orv-agent", agent);
  tls.srv().Get("/manifest.json", [&](const httplib::Request&, httplib::Response& res) {
    res.set_content(json::dump(json::Value{{"version", "4.0"},
                                           {"files", {{{"name", "orv-agent"},
                                                       {"url", tls.url("/orv-agent")},
                                                       {"sha256", platform::sha256Hex(agent)}}}}}),
                    "application/json");
  });
  tls.start();
  binaryUpdater u = updater();
  u.manifestURL = tls.url("/manifest.json");
  u.checkAndUpdate(platform::utf8Path(bin));
  EXPECT_EQ(readAll(bin / "orv-agent"), agent);
  EXPECT_EQ(readAll(bin / ".bin-version"), "4.0");
}

TEST_F(BinUpdaterTest, NewUpdaterReadsTheEnvironmentAndTheLauncherAddsItsStops) {
  {
    ScopedEnv env("ORV_BIN_MANIFEST_URL", " http://127.0.0.1:1/m.json\t");
    EXPECT_EQ(newBinaryUpdater(logger).manifestURL, "http://127.0.0.1:1/m.json");
  }
  // A blank value counts as unset, so the built-in HTTPS address is used.
  ScopedEnv blank("ORV_BIN_MANIFEST_URL", "");
  Launcher launcher;
  const auto u = launcher.binaryUpdaterFor(nullptr, "orv-agent");
  EXPECT_EQ(u.manifestURL.rfind("https://", 0), 0u) << u.manifestURL;
  EXPECT_NE(u.manifestURL.find("/desktop/win/bin-latest.json"), std::string::npos) << u.manifestURL;
  ASSERT_TRUE(u.client.has_value());
  EXPECT_EQ(u.client->timeout, std::chrono::milliseconds(15000));

  // The launcher's clean-up is read when the updater runs, not when it is built.
  std::vector<std::string> names;
  // Set after the updater was built, so the call below shows whether the hook looks it up late.
  launcher.ops.agentProcessCleanupFn = [&](const std::string& name) {
    names.push_back(name);
    return Error::make("ignored");
  };
  ASSERT_TRUE(u.ops.stopRunning);
  (void)u.ops.stopRunning(u.agentImage);
  EXPECT_EQ(names, std::vector<std::string>{"orv-agent"});
  EXPECT_EQ(agentImageName(), testkit::exeName("orv-agent"));

  // It goes on until the launcher's run is asked to end.
  ASSERT_TRUE(u.client->ops.keepGoing);
  EXPECT_TRUE(u.client->ops.keepGoing());
  // The hook follows the launcher's state: the same updater that was told to go on is told to stop
  // once a shutdown is requested.
  launcher.shutdown().requestShutdown();
  EXPECT_FALSE(u.client->ops.keepGoing());
}

// The default clean-up ends running agents by image name before their
// executable is replaced. A uniquely named copy of a test program stands in
// for the agent so nothing else on the machine can match.
TEST_F(BinUpdaterTest, DefaultCleanupEndsRunningAgentsBeforeReplacing) {
  const testkit::TreeKillStandIn treeKill;
  const std::string image = platform::fileName(
      testkit::uniqueCopyOf(testkit::testProgram("orv-test-sleeper"), platform::utf8Path(bin), "orv-agent-test-"));
  platform::ProcessSpec spec;
  spec.program = platform::utf8Path(bin / image);
  spec.out = platform::Stdio::null;
  spec.err = platform::Stdio::null;
  auto started = platform::Process::start(spec);
  ASSERT_TRUE(started.ok()) << started.error().message();
  platform::ProcessGuard running(std::move(*started));
  // Wait (bounded) until the process runs the copy, so the walk can see it.
  EXPECT_TRUE(testkit::eventually([&] {
    for (const auto& p : platform::listProcesses()) {
      // Compares the process number and the file name, since a path can be spelled in more than
      // one way. A process whose path cannot be read yet is passed over.
      if (p.pid == running->pid() && !p.exePath.empty() && platform::pathFromUtf8(p.exePath).filename() == image) return true;
    }
    return false;
  }, std::chrono::seconds(5), std::chrono::milliseconds(10)));

  file("/agent", "new agent");
  // The entry has the name of the running copy, so the update has to replace the very file that is
  // being executed.
  publish("9.0", {{image, "/agent", ""}});
  server.start();
  Launcher launcher;
  // Comes from the launcher and not from the fixture's updater(), so its stop hook really ends
  // processes. The image name limits it to the copy.
  binaryUpdater u = launcher.binaryUpdaterFor(logger, image);
  u.manifestURL = server.url("/manifest.json");
  u.checkAndUpdate(platform::utf8Path(bin));

  const std::optional<platform::ExitStatus> status = running->waitFor(std::chrono::seconds(10));
  ASSERT_TRUE(status.has_value()) << "the running agent was not ended";
  // The status is that of a forced end, which tells it from a sleeper that finished by itself.
  EXPECT_EQ(status->describe(), platform::forcedEndDescription());
  EXPECT_EQ(readAll(bin / image), "new agent");
  EXPECT_EQ(logMessages().back(), "bin update: applied bundle version 9.0 (1/1 binaries)");
}

}  // namespace
}  // namespace orv::launcher
