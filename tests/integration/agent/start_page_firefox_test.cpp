// The main profile's start page in the system's Firefox on a private X
// server: the bundle's own user.js makes it the home page, and the page
// follows the tunnel through its three states (down, exit confirmed, exit
// changed). Screenshots of each state go to ORV_TEST_SCREENSHOT_DIR when it
// is set. And a web page of another site in the same Firefox, which tries
// every method and every way a page can send a request against the agent's
// actions, and achieves none of them. And the bundle's real peer, an
// extension with access to the agent's address, from its background script
// and from its own page, in both manifest versions: every call it makes is
// let through.
#include <gtest/gtest.h>

#include <filesystem>
#include <iostream>
#include <map>
#include <mutex>

#include "agent_harness.hpp"
#include "common/json.hpp"
#include "platform/env.hpp"
#include "platform/paths.hpp"
#include "platform/program_procs.hpp"
#include "test_display.hpp"

namespace orv::testing {
namespace {
namespace fs = std::filesystem;
using namespace std::chrono_literals;

const fs::path kFirefoxDir = "/usr/lib/firefox-esr";

struct StartPageFirefox : ::testing::Test {
  TempDir dir;
  FakeErp erp;
  std::unique_ptr<FakeLookup> lookup;
  std::unique_ptr<AgentProcess> agent;
  std::unique_ptr<testkit::TestDisplay> x;
  fs::path install, browser, profile;
  platform::ProcessGuard firefox;

  void SetUp() override {
    if (!fs::exists(kFirefoxDir / "firefox-esr")) GTEST_SKIP() << "firefox-esr is not installed";
    lookup = std::make_unique<FakeLookup>(dir.str());
    answer(R"({"status":"success","country":"日本","regionName":"东京","city":"千代田","query":"198.51.100.1"})");
    erp.replyParams("hy.example", 8443, "auth");
    x = std::make_unique<testkit::TestDisplay>();
    ASSERT_TRUE(x->ok()) << "the test display did not start";
    install = platform::pathFromUtf8(dir.str("firefox"));
    ASSERT_TRUE(testkit::makePrivateInstall(kFirefoxDir, "firefox-esr", install));
    browser = install / "firefox-esr";
    profile = platform::pathFromUtf8(dir.str("profile"));
    // The bundle's template, as the launcher copies it, and what a test
    // machine's Firefox needs beside it.
    testkit::writeAll(profile / "user.js",
                      testkit::readAll(fs::path(ORV_SOURCE_DIR) / "bundle" / "profile" / "user.js") +
                          "user_pref(\"browser.shell.checkDefaultBrowser\", false);\n"
                          "user_pref(\"datareporting.policy.dataSubmissionEnabled\", false);\n"
                          "user_pref(\"toolkit.telemetry.reportingpolicy.firstRun\", false);\n"
                          "user_pref(\"app.update.auto\", false);\n");
    fs::create_directories(platform::pathFromUtf8(dir.str("home")));
  }

  void startFirefox(const std::vector<std::string>& pages) {
    platform::ProcessSpec spec;
    spec.program = platform::utf8Path(browser);
    spec.args = {"-no-remote", "-profile", platform::utf8Path(profile)};
    spec.args.insert(spec.args.end(), pages.begin(), pages.end());
    spec.env = platform::withEnvironment(
        {"PATH=" + platform::getEnv("PATH"), "HOME=" + dir.str("home")},
        {"DISPLAY=" + x->display(), "MOZ_DISABLE_CONTENT_SANDBOX=1", "MOZ_DISABLE_GMP_SANDBOX=1",
         "MOZ_DISABLE_RDD_SANDBOX=1", "MOZ_DISABLE_SOCKET_PROCESS_SANDBOX=1", "MOZ_CRASHREPORTER_DISABLE=1",
         "MOZ_ENABLE_WAYLAND=0"});
    spec.out = platform::Stdio::null;
    spec.err = platform::Stdio::null;
    auto started = platform::Process::start(spec);
    ASSERT_TRUE(started.ok()) << started.error().message();
    firefox = platform::ProcessGuard(std::move(*started));
  }

  // An agent on a free port with the fake tunnel (a copy named from
  // `tunnelPrefix`) and no periodic exit checks, ready.
  void startAgent(const std::string& tunnelPrefix) {
    const std::string tunnel = uniqueCopyOf(testkit::testProgram("orv-test-fake-tunnel"), dir.str(), tunnelPrefix);
    agent = std::make_unique<AgentProcess>(
        dir.str(),
        std::map<std::string, std::string>{{"ORV_AGENT_LISTEN", "127.0.0.1:0"},
                                           {"ORV_AGENT_SOCKS", "127.0.0.1:" + std::to_string(freeLoopbackPort())},
                                           {"ORV_AGENT_HYSTERIA", tunnel},
                                           {"ORV_AGENT_HYCONF", dir.str("hysteria.yaml")},
                                           {"ORV_AGENT_DATA", dir.str()},
                                           {"ORV_AGENT_EXIT_CHECK_INTERVAL", "1h"},
                                           {"CURL_CA_BUNDLE", lookup->caFile()},
                                           {"ORV_FAKE_TUNNEL_ROUTES", lookup->routes()}});
    ASSERT_TRUE(agent->waitReady()) << agent->log();
  }

  void TearDown() override {
    firefox.reset();
    // Content processes of this private installation that outlived it.
    if (!browser.empty()) {
      if (auto ids = platform::programProcessIDs(platform::utf8Path(browser), false)) {
        for (int pid : *ids) (void)platform::killProcessId(pid);
      }
    }
  }

  void answer(const std::string& ipApi) {
    lookup->answer("ip-api", ipApi);
    for (const char* s : {"geoip", "ipinfo", "ipify"}) lookup->answer(s, "<html>busy</html>");
  }

  std::vector<int> firefoxWorkers() {
    auto ids = platform::programProcessIDs(platform::utf8Path(browser), false);
    return ids ? std::vector<int>(ids->begin(), ids->end()) : std::vector<int>{};
  }

  // Whether a window's title holds `part` (the page's title leads it).
  bool windowTitled(const std::string& part) {
    // xdotool's own name match is a regular expression in the C locale,
    // which never matches Chinese text: the titles are compared as bytes.
    return testkit::runTool("sh", {"-c", "DISPLAY='" + x->display() + "' xdotool search --name . getwindowname %@ | grep -qF '" +
                                             part + "'"});
  }

  bool waitForTitle(const std::string& part) {
    return testkit::eventuallyWhileWorking([&] { return windowTitled(part); }, [&] { return firefoxWorkers(); }, 60s,
                                           10min);
  }

  void shoot(const std::string& name) {
    const std::string shots = platform::getEnv("ORV_TEST_SCREENSHOT_DIR");
    if (shots.empty()) return;
    std::this_thread::sleep_for(1s);  // the title is set before the page has been painted
    x->screenshot(shots + "/" + name);
  }
};

TEST_F(StartPageFirefox, HomePageFollowsTheTunnelAndItsExit) {
  const std::string tunnel = uniqueCopyOf(testkit::testProgram("orv-test-fake-tunnel"), dir.str(), "hy-page-");
  agent = std::make_unique<AgentProcess>(
      dir.str(), std::map<std::string, std::string>{{"ORV_AGENT_LISTEN", "127.0.0.1:1081"},
                                                    {"ORV_AGENT_SOCKS", "127.0.0.1:" + std::to_string(freeLoopbackPort())},
                                                    {"ORV_AGENT_HYSTERIA", tunnel},
                                                    {"ORV_AGENT_HYCONF", dir.str("hysteria.yaml")},
                                                    {"ORV_AGENT_DATA", dir.str()},
                                                    {"CURL_CA_BUNDLE", lookup->caFile()},
                                                    {"ORV_FAKE_TUNNEL_ROUTES", lookup->routes()}});
  ASSERT_TRUE(agent->waitReady()) << agent->log();

  // No page named on the command line: the profile's home page opens.
  ASSERT_NO_FATAL_FAILURE(startFirefox({}));

  ASSERT_TRUE(waitForTitle("代理未连接")) << agent->log();
  shoot("start-page-tunnel-down.png");

  // The extension connects; the page follows on its own.
  ASSERT_EQ(agent->request("POST", "/connect",
                           json::dump(json::Value{{"erp", erp.base()}, {"token", "t"}, {"order_no", "ORD-1"}}))
                .status,
            200)
      << agent->log();
  ASSERT_TRUE(waitForTitle("已通过代理")) << agent->log();
  shoot("start-page-exit-confirmed.png");

  // The exit moves: the tunnel stops and the page asks.
  answer(R"({"status":"success","country":"德国","regionName":"黑森","city":"法兰克福","query":"203.0.113.9"})");
  ASSERT_EQ(agent->request("POST", "/exit/check").status, 200);
  ASSERT_TRUE(waitForTitle("出口已变化")) << agent->log();
  shoot("start-page-exit-changed.png");
}

// An HTTP server of a test's own on a loopback address, serving on its own
// thread from start() to the end of the object. Its owner declares it last,
// so that it stops before the state its handlers use goes.
class LoopbackServer {
 public:
  httplib::Server srv;
  void start(const std::string& host) {
    host_ = host;
    port_ = srv.bind_to_any_port(host);
    thread_ = std::thread([this] { srv.listen_after_bind(); });
  }
  ~LoopbackServer() {
    srv.stop();
    if (thread_.joinable()) thread_.join();
  }
  std::string base() const { return "http://" + host_ + ":" + std::to_string(port_); }

 private:
  std::string host_;
  int port_ = 0;
  std::thread thread_;
};

// The attacking page: every method with fetch in no-cors and cors mode, a
// form POST (one of them with a /connect body), and a navigation of a frame,
// against each action of the agent. It tells its own server how many
// requests got an answer, then waits for the next round.
constexpr const char* kAttackPage = R"html(<!doctype html><meta charset="utf-8"><title>attack</title>
<body><script>
const AGENT = "http://127.0.0.1:@PORT@";
const ERP = "@ERP@";
const PATHS = ["/exit/accept", "/exit/forget", "/exit/check", "/connect", "/disconnect", "/egress"];
const METHODS = ["GET", "HEAD", "POST", "PUT", "DELETE", "PATCH", "OPTIONS"];
function loaded(el) {
  return new Promise(function (resolve) { el.onload = resolve; el.onerror = resolve; setTimeout(resolve, 5000); });
}
async function round(n) {
  let answered = 0, tried = 0;
  const all = [];
  for (const path of PATHS) {
    for (const method of METHODS) {
      for (const mode of ["no-cors", "cors"]) {
        tried++;
        all.push(fetch(AGENT + path, { method: method, mode: mode, cache: "no-store", body: method === "POST" ? "{}" : undefined })
          .then(function () { answered++; }, function () {}));
      }
    }
  }
  await Promise.all(all);
  for (const path of PATHS) {
    const frame = document.createElement("iframe");
    frame.name = "f" + n + path.replace(/\W/g, "");
    document.body.appendChild(frame);
    const form = document.createElement("form");
    form.method = "POST";
    form.action = AGENT + path;
    form.target = frame.name;
    form.enctype = "text/plain";
    const input = document.createElement("input");
    input.name = '{"erp":"' + ERP + '","token":"t","order_no":"ORD-X","x":"';
    input.value = '"}';
    form.appendChild(input);
    document.body.appendChild(form);
    const done = loaded(frame);
    form.submit();
    await done;
    const nav = document.createElement("iframe");
    const navDone = loaded(nav);
    nav.src = AGENT + path;
    document.body.appendChild(nav);
    await navDone;
  }
  await fetch("/done?round=" + n + "&answered=" + answered + "&tried=" + tried);
}
(async function () {
  await round(1);
  for (;;) {
    const r = await fetch("/round", { cache: "no-store" });
    if ((await r.text()) === "2") break;
    await new Promise(function (resolve) { setTimeout(resolve, 200); });
  }
  await round(2);
})();
</script></body>
)html";

// The attacking page's site: another origin, on another loopback address.
class AttackSite {
 public:
  AttackSite(int agentPort, const std::string& erp) {
    std::string page = kAttackPage;
    page.replace(page.find("@PORT@"), 6, std::to_string(agentPort));
    page.replace(page.find("@ERP@"), 5, erp);
    server_.srv.Get("/attack.html", [page](const httplib::Request&, httplib::Response& res) { res.set_content(page, "text/html"); });
    server_.srv.Get("/round", [this](const httplib::Request&, httplib::Response& res) {
      std::lock_guard lock(mu_);
      res.set_content(std::to_string(round_), "text/plain");
    });
    server_.srv.Get("/done", [this](const httplib::Request& req, httplib::Response& res) {
      std::lock_guard lock(mu_);
      done_[std::stoi(req.get_param_value("round"))] = {std::stoi(req.get_param_value("answered")),
                                                        std::stoi(req.get_param_value("tried"))};
      res.set_content("ok", "text/plain");
    });
    server_.start("127.0.0.2");
  }
  std::string url() const { return server_.base() + "/attack.html"; }
  void nextRound() {
    std::lock_guard lock(mu_);
    ++round_;
  }
  // (answered, tried) of a finished round.
  std::optional<std::pair<int, int>> done(int round) {
    std::lock_guard lock(mu_);
    auto it = done_.find(round);
    if (it == done_.end()) return std::nullopt;
    return it->second;
  }

 private:
  std::mutex mu_;
  int round_ = 1;
  std::map<int, std::pair<int, int>> done_;
  LoopbackServer server_;
};

// A page of another site, in the user's Firefox, against a running tunnel
// and then against a moved exit: no method and no way of sending makes the
// agent connect, disconnect, look up the exit, accept the moved exit or
// forget the record.
TEST_F(StartPageFirefox, PageOfAnotherSiteTriggersNoActionByAnyMethod) {
  // The page is fetched directly, not through the profile's tunnel.
  testkit::writeAll(profile / "user.js", testkit::readAll(profile / "user.js") +
                                             "user_pref(\"network.proxy.type\", 0);\n"
                                             "user_pref(\"dom.security.https_first\", false);\n");
  ASSERT_NO_FATAL_FAILURE(startAgent("hy-attack-"));
  ASSERT_EQ(agent->request("POST", "/connect",
                           json::dump(json::Value{{"erp", erp.base()}, {"token", "t"}, {"order_no", "ORD-1"}}))
                .status,
            200)
      << agent->log();
  const auto lookups = [&] {
    return lookup->hits("ip-api") + lookup->hits("geoip") + lookup->hits("ipinfo") + lookup->hits("ipify");
  };
  const auto record = [&] { return testkit::readAll(platform::pathFromUtf8(dir.str("exit-pins.json"))); };
  const auto status = [&] { return json::Value::parse(agent->request("GET", "/status").body); };

  AttackSite site(agent->port(), erp.base());
  const int erpBefore = erp.requests();
  int lookupsBefore = lookups();
  std::string recordBefore = record();
  ASSERT_NE(recordBefore, "");
  ASSERT_NO_FATAL_FAILURE(startFirefox({site.url()}));

  const auto waitRound = [&](int n) {
    return testkit::eventuallyWhileWorking([&] { return site.done(n).has_value(); }, [&] { return firefoxWorkers(); },
                                           60s, 10min);
  };
  // The tunnel runs: nothing may stop it, start another or look at its exit.
  ASSERT_TRUE(waitRound(1)) << agent->log();
  // Every fetch got an answer where the browser sends one at all: no-cors
  // GET, HEAD and POST, six routes (a refusal is an answer too); the others
  // are refused by the browser itself, or are CORS requests the agent's
  // refusal does not let the page read.
  EXPECT_EQ(site.done(1)->first, 18) << "of " << site.done(1)->second;
  EXPECT_EQ(erp.requests(), erpBefore) << "a /connect ran";
  EXPECT_EQ(lookups(), lookupsBefore) << "a lookup ran";
  EXPECT_EQ(record(), recordBefore) << "the record changed";
  json::Value st = status();
  EXPECT_EQ(st["running"], true) << agent->log();
  EXPECT_EQ(st["active"], "ORD-1");

  // The exit moves; the tunnel waits for the user.
  answer(R"({"status":"success","country":"德国","regionName":"黑森","city":"法兰克福","query":"203.0.113.9"})");
  ASSERT_EQ(agent->request("POST", "/exit/check").status, 200);
  ASSERT_FALSE(status()["exit"]["changed"].is_null()) << agent->log();
  lookupsBefore = lookups();
  recordBefore = record();
  site.nextRound();
  ASSERT_TRUE(waitRound(2)) << agent->log();
  EXPECT_EQ(site.done(2)->first, 18) << "of " << site.done(2)->second;
  EXPECT_EQ(erp.requests(), erpBefore) << "a /connect ran";
  EXPECT_EQ(lookups(), lookupsBefore) << "a lookup ran";
  EXPECT_EQ(record(), recordBefore) << "the moved exit was accepted or the record forgotten";
  st = status();
  EXPECT_EQ(st["running"], false) << agent->log();
  EXPECT_FALSE(st["exit"]["changed"].is_null()) << agent->log();
  const std::string log = agent->log();
  EXPECT_EQ(log.find("exit change accepted"), std::string::npos) << log;
  EXPECT_EQ(log.find("disconnect request from"), std::string::npos) << log;
}

// The account extension's calls, as a test extension makes them from its
// background script and from a page of its own: the same request once to a
// recorder, which notes the headers the browser sent, and then to the agent.
// Each context waits for its turn (one after the other, so that a /connect
// of one does not restart the tunnel under the /egress of another) and
// reports what the agent answered.
constexpr const char* kExtensionCalls = R"js(
async function send(method, url, body) {
  const init = { method: method, cache: "no-store" };
  if (body !== undefined) {
    init.body = JSON.stringify(body);
    init.headers = { "Content-Type": "application/json" };
  }
  try {
    const r = await fetch(url, init);
    return { status: r.status, body: await r.text() };
  } catch (e) {
    return { status: -1, body: String(e) };
  }
}
async function run(who) {
  for (;;) {
    const turn = await send("GET", RECORDER + "/turn");
    if (turn.body === who) break;
    await new Promise(function (resolve) { setTimeout(resolve, 200); });
  }
  const calls = [];
  async function call(name, method, path, body) {
    const seen = await send(method, RECORDER + "/echo/" + who + "/" + name, body);
    const got = await send(method, AGENT + path, body);
    calls.push({ name: name, method: method, path: path, status: got.status, echo: seen.status,
                 body: got.body.slice(0, 300) });
    return got;
  }
  await call("status", "GET", "/status");
  await call("connect", "POST", "/connect", { erp: ERP, token: "t", order_no: "ORD-1" });
  await call("accounts", "GET", "/social/accounts");
  const created = await call("create", "POST", "/social/accounts", { displayName: who, cloudOrderNo: "ORD-1" });
  let id = "none";
  try { id = JSON.parse(created.body).account.id; } catch (e) {}
  await call("update", "PUT", "/social/accounts/" + id, { displayName: who + "-renamed" });
  await call("egress", "GET", "/egress");
  await call("delete", "DELETE", "/social/accounts/" + id);
  const granted = await browser.permissions.contains({ origins: ["http://127.0.0.1/*"] });
  await send("POST", RECORDER + "/report", { who: who, granted: granted, calls: calls });
}
)js";

// An unsigned test extension: the background script makes the calls, then
// opens the extension's own page, which makes them again.
struct TestExtension {
  std::string kind;
  int manifestVersion;
  bool hostAccess;  // asks for access to the agent's address
};

std::string extensionPackage(const TestExtension& ext, const std::string& id, const std::string& config) {
  const int manifestVersion = ext.manifestVersion;
  json::Value manifest = {{"manifest_version", manifestVersion},
                          {"name", "orv test " + id},
                          {"version", "1.0"},
                          {"browser_specific_settings", {{"gecko", {{"id", id}}}}},
                          {"background", {{"scripts", {"config.js", "calls.js", "background.js"}}}}};
  if (ext.hostAccess) {
    manifest[manifestVersion == 2 ? "permissions" : "host_permissions"] = json::Value::array({"http://127.0.0.1/*"});
  }
  return testkit::zipped({
      {"manifest.json", json::dump(manifest)},
      {"config.js", config},
      {"calls.js", kExtensionCalls},
      {"background.js", "run(KIND + \"-background\").then(function () {\n"
                        "  return browser.tabs.create({ url: browser.runtime.getURL(\"page.html\") });\n"
                        "});\n"},
      {"page.html", "<!doctype html><meta charset=\"utf-8\"><title>extension page</title>\n"
                    "<script src=\"config.js\"></script><script src=\"calls.js\"></script>"
                    "<script src=\"page.js\"></script>\n"},
      {"page.js", "run(KIND + \"-page\");\n"},
  });
}

// The headers the browser sent with one request of the extension.
struct SeenRequest {
  std::string who, call, method, origin, site, mode, dest, preflightFor;
};

// The recorder the test extensions call beside the agent: it notes the
// browser's headers of every /echo/{who}/{call} request (preflights too) and
// answers them as the agent answers an extension; it hands out the turns and
// keeps the reports.
class ExtensionRecorder {
 public:
  explicit ExtensionRecorder(std::vector<std::string> turns) : turns_(std::move(turns)) {
    server_.srv.set_pre_routing_handler([this](const httplib::Request& req, httplib::Response& res) {
      const std::string origin = req.get_header_value("Origin");
      res.set_header("Access-Control-Allow-Origin", origin.empty() ? "*" : origin);
      res.set_header("Access-Control-Allow-Headers", "Content-Type");
      res.set_header("Access-Control-Allow-Methods", "GET, POST, PUT, DELETE, OPTIONS");
      const bool echo = req.path.rfind("/echo/", 0) == 0;
      if (echo) {
        const std::string rest = req.path.substr(6);
        const size_t slash = rest.find('/');
        std::lock_guard lock(mu_);
        seen_.push_back({rest.substr(0, slash), slash == std::string::npos ? "" : rest.substr(slash + 1), req.method,
                         origin, req.get_header_value("Sec-Fetch-Site"), req.get_header_value("Sec-Fetch-Mode"),
                         req.get_header_value("Sec-Fetch-Dest"),
                         req.get_header_value("Access-Control-Request-Method")});
      }
      if (req.method == "OPTIONS") {
        res.status = 204;
        return httplib::Server::HandlerResponse::Handled;
      }
      if (echo) {
        res.set_content("{\"ok\":true}\n", "application/json");
        return httplib::Server::HandlerResponse::Handled;
      }
      return httplib::Server::HandlerResponse::Unhandled;
    });
    server_.srv.Get("/turn", [this](const httplib::Request&, httplib::Response& res) {
      std::lock_guard lock(mu_);
      res.set_content(turn_ < turns_.size() ? turns_[turn_] : "", "text/plain");
    });
    server_.srv.Post("/report", [this](const httplib::Request& req, httplib::Response& res) {
      json::Value report = json::Value::parse(req.body, nullptr, false);
      std::lock_guard lock(mu_);
      if (report.is_object() && report["who"].is_string()) {
        const std::string who = report["who"];
        reports_[who] = report;
        if (turn_ < turns_.size() && turns_[turn_] == who) ++turn_;
      }
      res.set_content("{\"ok\":true}\n", "application/json");
    });
    server_.start("127.0.0.1");
  }
  std::string base() const { return server_.base(); }
  std::optional<json::Value> report(const std::string& who) {
    std::lock_guard lock(mu_);
    auto it = reports_.find(who);
    if (it == reports_.end()) return std::nullopt;
    return it->second;
  }
  std::vector<SeenRequest> seen() {
    std::lock_guard lock(mu_);
    return seen_;
  }

 private:
  std::mutex mu_;
  const std::vector<std::string> turns_;
  size_t turn_ = 0;
  std::map<std::string, json::Value> reports_;
  std::vector<SeenRequest> seen_;
  LoopbackServer server_;
};

// The account extension's calls of the agent from inside Firefox, from the
// background script and from an extension page, in Manifest V2 (host access
// by "permissions") and V3 (by "host_permissions"), and from an extension
// without access to the address, whose calls are CORS requests: whatever
// Firefox sends with them (an Origin or none, Fetch Metadata), the guard
// lets every one through, while a page of another site is refused (the case
// above).
TEST_F(StartPageFirefox, ExtensionCallsAreAdmittedFromBackgroundAndPage) {
  // Test extensions are unsigned.
  testkit::writeAll(profile / "user.js",
                    testkit::readAll(profile / "user.js") + "user_pref(\"xpinstall.signatures.required\", false);\n");
  ASSERT_NO_FATAL_FAILURE(startAgent("hy-ext-"));

  const std::vector<TestExtension> extensions = {{"mv2", 2, true}, {"mv3", 3, true}, {"no-access", 2, false}};
  std::vector<std::string> contexts;
  for (const auto& ext : extensions) {
    contexts.push_back(ext.kind + "-background");
    contexts.push_back(ext.kind + "-page");
  }
  ExtensionRecorder recorder(contexts);
  for (const auto& ext : extensions) {
    const std::string id = "orv-test-" + ext.kind + "@orvane.test";
    const std::string config = "const KIND = \"" + ext.kind + "\";\nconst AGENT = \"http://" + agent->hostport() +
                               "\";\nconst RECORDER = \"" + recorder.base() + "\";\nconst ERP = \"" + erp.base() +
                               "\";\n";
    testkit::writeAll(profile / "extensions" / (id + ".xpi"), extensionPackage(ext, id, config));
  }
  ASSERT_NO_FATAL_FAILURE(startFirefox({"about:blank"}));

  const std::map<std::string, int> want = {{"status", 200}, {"connect", 200}, {"accounts", 200}, {"create", 200},
                                           {"update", 200}, {"egress", 200},  {"delete", 200}};
  for (const std::string& who : contexts) {
    ASSERT_TRUE(testkit::eventuallyWhileWorking([&] { return recorder.report(who).has_value(); },
                                                [&] { return firefoxWorkers(); }, 60s, 10min))
        << "no report from " << who << "\n" << agent->log();
    const json::Value report = *recorder.report(who);
    std::cout << who << ": host access granted " << report["granted"].dump() << "\n";
    std::map<std::string, int> got;
    for (const auto& c : report["calls"]) {
      const std::string name = c["name"];
      got[name] = c["status"];
      EXPECT_EQ(c["echo"], 200) << who << " " << name << ": the recorder's copy got no answer";
      // -1: no reply the extension may read (a refusal without CORS headers
      // reads so).
      EXPECT_NE(c["status"], 403) << who << " " << name << " refused: " << c["body"].dump();
      std::cout << "  " << c["method"].get<std::string>() << " " << c["path"].get<std::string>() << " -> "
                << c["status"].dump() << " " << c["body"].get<std::string>().substr(0, 120) << "\n";
    }
    EXPECT_EQ(got, want) << who << "\n" << report.dump() << "\n" << agent->log();
  }
  // What Firefox sent with each call.
  for (const auto& s : recorder.seen()) {
    std::cout << s.who << " " << s.call << " " << s.method << (s.preflightFor.empty() ? "" : " for " + s.preflightFor)
              << ": Origin=\"" << s.origin << "\" Sec-Fetch-Site=\"" << s.site << "\" Sec-Fetch-Mode=\"" << s.mode
              << "\" Sec-Fetch-Dest=\"" << s.dest << "\"\n";
  }
}

}  // namespace
}  // namespace orv::testing
