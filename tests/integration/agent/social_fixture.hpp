#pragma once
// An agent API server with the account-environment routes on 127.0.0.1:0,
// over a temporary program folder (bin/, profile/ template, browser/firefox
// linked to the fake browser) and data folder.
#include <gtest/gtest.h>
#include <httplib.h>

#include <signal.h>
#include <unistd.h>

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
#include "agent/social/social.hpp"
#include "common/json.hpp"
#include "../../unit/agent/social_test_util.hpp"

namespace orv::agent::social::testing {
namespace fs = std::filesystem;

inline std::string readAll(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

inline void writeAll(const fs::path& p, const std::string& s) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << s;
}

// Polls `pred` every 20 ms for at most `limit`.
inline bool eventually(const std::function<bool()>& pred, std::chrono::milliseconds limit = std::chrono::seconds(15)) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    if (pred()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return pred();
}

inline bool processAlive(int pid) {
  if (pid <= 0 || ::kill(pid, 0) != 0) return false;
  // A zombie is gone for our purposes.
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  std::getline(stat, line);
  const auto close = line.rfind(')');
  return close == std::string::npos || line.size() < close + 3 || line[close + 2] != 'Z';
}

struct Reply {
  int status = 0;
  json::Value body;
  std::string raw;
};

class SocialServerTest : public ::testing::Test {
 protected:
  fs::path dir;
  fs::path app, bin, dataDir, records;
  Agent agent;
  std::unique_ptr<SocialManager> m;
  httplib::Server srv;
  std::thread serveThread;
  int port = 0;

  void SetUp() override {
    std::string tmpl = (fs::temp_directory_path() / "social-it-XXXXXX").string();
    dir = ::mkdtemp(tmpl.data());
    app = dir / "app";
    bin = app / "bin";
    dataDir = dir / "data";
    records = dir / "records";
    fs::create_directories(bin);
    fs::create_directories(records);
    writeAll(app / "profile" / "user.js", "user_pref(\"template.pref\", true);\n");
    fs::create_directories(app / "browser");
    fs::create_symlink(std::string(ORV_TEST_BIN_DIR) + "/orv-test-fake-browser", app / "browser" / "firefox");
    ::setenv("ORV_FAKE_BROWSER_RECORD_DIR", records.c_str(), 1);
    ::unsetenv("ORV_FAKE_BROWSER_EXIT");
    ::unsetenv("ORV_FIREFOX");
    ::unsetenv("ORV_PROFILE_TEMPLATE");

    port = srv.bind_to_any_port("127.0.0.1");
    ASSERT_GT(port, 0);
    agent.settings.listenAddr = "127.0.0.1:" + std::to_string(port);
    agent.settings.socksAddr = "127.0.0.1:1080";
    m = newSocialManager(dataDir.string(), bin.string(), &agent);
    // Pairs come from a fixed range that other tests on this machine use
    // too; tests that are about real port probes set their own.
    m->runner.portFree = [](int) { return true; };
    m->registerRoutes(srv);
    serveThread = std::thread([this] { srv.listen_after_bind(); });
    eventually([this] { return srv.is_running(); }, std::chrono::seconds(5));
  }

  void TearDown() override {
    srv.stop();
    if (serveThread.joinable()) serveThread.join();
    m.reset();
    agent.tunnel.stop();
    std::error_code ec;
    fs::remove_all(dir, ec);
  }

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
  std::vector<json::Value> browserRecords() {
    std::vector<json::Value> out;
    for (const auto& e : fs::directory_iterator(records)) {
      if (e.path().extension() != ".json") continue;
      if (auto v = json::parseFirst(readAll(e.path()))) out.push_back(*v);
    }
    return out;
  }

  // Brings the main tunnel up for `order`, its SOCKS5 listener at `socks`.
  void mainTunnelUp(const std::string& order, const std::string& socks) {
    agent.settings.socksAddr = socks;
    const ConnectResult up = testutil::bringTunnelUp(agent, order, (dir / "hysteria.yaml").string());
    ASSERT_FALSE(up.err) << up.err.message();
  }
};

}  // namespace orv::agent::social::testing
