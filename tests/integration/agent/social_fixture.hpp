#pragma once
// An agent API server with the account-environment routes on 127.0.0.1:0,
// over a temporary program folder (bin/, profile/ template, browser/firefox
// a copy of the fake browser) and data folder.
#include <gtest/gtest.h>
#include <httplib.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "agent/agent.hpp"
#include "agent/run.hpp"
#include "agent/social/social.hpp"
#include "browser_record.hpp"
#include "common/json.hpp"
#include "../../unit/agent/social_test_util.hpp"
#include "platform/env.hpp"
#include "platform/paths.hpp"
#include "platform/process.hpp"
#include "testkit.hpp"

namespace orv::agent::social::testing {
namespace fs = std::filesystem;

using testkit::eventually;
using testkit::readAll;
using testkit::writeAll;

// The store names its files in UTF-8; the tests reach them through the
// platform layer, as the agent does (a narrow path reads the text in the
// ANSI code page on Windows, and the fixture's folder is named in Chinese).
inline fs::path storePath(const std::string& utf8) { return platform::pathFromUtf8(utf8); }

struct Reply {
  int status = 0;
  json::Value body;
  std::string raw;
};

class SocialServerTest : public ::testing::Test {
 protected:
  testkit::TempDir tmp;
  fs::path dir;
  fs::path app, bin, dataDir, records;
  Agent agent;
  std::unique_ptr<SocialManager> m;
  http::Server srv;
  std::thread serveThread;
  int port = 0;

  void SetUp() override {
    // Under a folder named in Chinese with a blank, as most users' folders
    // are: the environments' data, profiles and programs lie there.
    dir = tmp.path / platform::pathFromUtf8("张伟 的 Orvane");
    app = dir / "app";
    bin = app / "bin";
    dataDir = dir / "data";
    records = dir / "records";
    fs::create_directories(bin);
    fs::create_directories(records);
    writeAll(app / "profile" / "user.js", "user_pref(\"template.pref\", true);\n");
    fs::create_directories(app / "browser");
    fs::copy_file(platform::pathFromUtf8(testkit::testProgram("orv-test-fake-browser")), firefox());
    platform::setEnv("ORV_FAKE_BROWSER_RECORD_DIR", platform::utf8Path(records));
    platform::unsetEnv("ORV_FAKE_BROWSER_EXIT");
    platform::unsetEnv("ORV_FIREFOX");
    platform::unsetEnv("ORV_PROFILE_TEMPLATE");

    auto bound = srv.bind("127.0.0.1", 0);
    ASSERT_TRUE(bound.ok()) << bound.error().message();
    port = *bound;
    agent.settings.listenAddr = "127.0.0.1:" + std::to_string(port);
    agent.settings.socksAddr = "127.0.0.1:1080";
    agent.settings.dataDir = platform::utf8Path(dataDir);
    agent.settings.exeDir = platform::utf8Path(bin);
    // Wired to the agent as the program wires them; tests replace the
    // agent's egress detection.
    m = std::make_unique<SocialManager>(environmentHost(agent));
    // Pairs come from a fixed range that other tests on this machine use
    // too; tests that are about real port probes set their own.
    m->runner().ops.portFree = [](int) { return true; };
    m->registerRoutes(srv);
    serveThread = std::thread([this] { srv.run(); });
    eventually([this] { return srv.running(); }, std::chrono::seconds(5));
  }

  void TearDown() override {
    srv.stop();
    if (serveThread.joinable()) serveThread.join();
    m.reset();
    agent.tunnel.stop();
    std::error_code ec;
    fs::remove_all(dir, ec);
  }

  // Where the account environments find the browser: a copy of the fake one.
  fs::path firefox() const { return app / "browser" / testkit::exeName("firefox"); }

  Reply call(const std::string& method, const std::string& path, const std::string& body = "") {
    httplib::Client cli("127.0.0.1", port);
    cli.set_read_timeout(90, 0);
    httplib::Result r = method == "GET"    ? cli.Get(path.c_str())
                        : method == "POST" ? cli.Post(path.c_str(), body, "application/json")
                        : method == "PUT"  ? cli.Put(path.c_str(), body, "application/json")
                                           : cli.Delete(path.c_str());
    Reply out;
    if (!r) {
      ADD_FAILURE() << method << " " << path << ": " << httplib::to_string(r.error());
      return out;
    }
    out.status = r->status;
    out.raw = r->body;
    if (auto v = json::parseFirst(r->body)) out.body = *v;
    return out;
  }

  // Creates an account and returns its id.
  std::string create(const std::string& body) {
    Reply r = call("POST", "/social/accounts", body);
    EXPECT_EQ(r.status, 200) << r.raw;
    return r.body["account"]["id"].get<std::string>();
  }

  bool running(const std::string& id) {
    Reply r = call("GET", "/social/accounts");
    for (const auto& a : r.body["accounts"]) {
      if (a["id"] == id) return a["running"].get<bool>();
    }
    return false;
  }

  // What the fake browsers started so far have recorded.
  std::vector<json::Value> browserRecords() const { return orv::testing::readBrowserRecords(records); }

  // Loads `url` in headless Chromium and returns the DOM once the page's
  // timers have run (in virtual time, so pauses cost nothing); with
  // `screenshot`, also saves the window there.
  std::string finalDom(const std::string& url, const std::string& screenshot = "") {
    const char* chromium = "/usr/bin/chromium";
    EXPECT_TRUE(fs::exists(chromium)) << "chromium is installed by scripts/install-deps.sh";
    const fs::path out = dir / "dom.html";
    std::error_code ec;
    fs::remove(out, ec);
    platform::ProcessSpec spec;
    spec.program = chromium;
    spec.args = {"--headless", "--no-sandbox", "--disable-gpu", "--disable-quic", "--no-first-run",
                 "--disable-background-networking", "--disable-component-update", "--disable-sync",
                 "--no-proxy-server", "--user-data-dir=" + platform::utf8Path(dir / "chromium"),
                 "--virtual-time-budget=30000", "--hide-scrollbars", "--window-size=860,900",
                 screenshot.empty() ? "--dump-dom" : "--screenshot=" + screenshot, url};
    spec.out = platform::Stdio::appendFile;
    spec.outFile = platform::utf8Path(out);
    spec.err = platform::Stdio::null;
    auto started = platform::Process::start(spec);
    if (!started.ok()) {
      ADD_FAILURE() << started.error().message();
      return {};
    }
    platform::ProcessGuard p(std::move(*started));
    if (!p->waitFor(std::chrono::seconds(120))) ADD_FAILURE() << "chromium did not finish";
    p.reset();
    return readAll(out);
  }

  // Brings the main tunnel up for `order`, its SOCKS5 listener at `socks`.
  void mainTunnelUp(const std::string& order, const std::string& socks) {
    agent.settings.socksAddr = socks;
    const ConnectResult up = testutil::bringTunnelUp(agent, order, platform::utf8Path(dir / "hysteria.yaml"));
    ASSERT_FALSE(up.err) << up.err.message();
  }
};

}  // namespace orv::agent::social::testing
