#include "agent_harness.hpp"

#include <cstdlib>
#include <filesystem>
#include <stdexcept>

#include "platform/env.hpp"
#include "platform/paths.hpp"
#include "platform/signals.hpp"

namespace orv::testing {
namespace fs = std::filesystem;
using testkit::eventually;

namespace {
template <class Server>
void waitRunning(Server& s) {
  (void)eventually([&] { return s.is_running(); }, std::chrono::seconds(5), std::chrono::milliseconds(1));
}
}  // namespace

FakeErp::FakeErp() {
  srv_.Get(".*", [this](const httplib::Request& req, httplib::Response& res) {
    std::chrono::milliseconds delay;
    {
      std::lock_guard lock(mu_);
      lastTarget_ = req.target;
      lastHeaders_ = req.headers;
      ++requests_;
      maxInFlight_ = std::max(maxInFlight_, ++inFlight_);
      res.status = status_;
      res.set_content(body_, "application/json");
      if (gzipped_) res.set_header("Content-Encoding", "gzip");
      delay = delay_;
    }
    std::this_thread::sleep_for(delay);
    std::lock_guard lock(mu_);
    --inFlight_;
  });
  port_ = srv_.bind_to_any_port("127.0.0.1");
  thread_ = std::thread([this] { srv_.listen_after_bind(); });
  waitRunning(srv_);
}

FakeErp::~FakeErp() {
  srv_.stop();
  thread_.join();
}

std::string FakeErp::base() const { return "http://127.0.0.1:" + std::to_string(port_); }

void FakeErp::reply(int status, std::string body, std::chrono::milliseconds delay) {
  std::lock_guard lock(mu_);
  status_ = status;
  body_ = std::move(body);
  delay_ = delay;
  gzipped_ = false;
}

void FakeErp::replyGzipped(int status, const std::string& body) {
  reply(status, testkit::gzipped(body));
  std::lock_guard lock(mu_);
  gzipped_ = true;
}

void FakeErp::replyParams(const std::string& host, int port, const std::string& auth) {
  reply(200, R"({"data":{"status":"ready","hysteria":{"host":")" + host + R"(","port":)" + std::to_string(port) +
                 R"(,"auth":")" + auth + R"(","obfs":"ob"}}})");
}

std::string FakeErp::lastTarget() {
  std::lock_guard lock(mu_);
  return lastTarget_;
}

std::string FakeErp::lastHeader(const std::string& name) {
  std::lock_guard lock(mu_);
  auto it = lastHeaders_.find(name);
  return it == lastHeaders_.end() ? std::string() : it->second;
}

int FakeErp::maxInFlight() {
  std::lock_guard lock(mu_);
  return maxInFlight_;
}

int FakeErp::requests() {
  std::lock_guard lock(mu_);
  return requests_;
}

bool FakeLookup::servesHttps() {
#ifdef CPPHTTPLIB_OPENSSL_SUPPORT
  return true;
#else
  return false;
#endif
}

FakeLookup::FakeLookup(const std::string& dir) {
  http_ = std::make_unique<httplib::Server>();
  http_->Get("/json/", [this](const httplib::Request&, httplib::Response& res) { handle("ip-api", res); });
  httpPort_ = http_->bind_to_any_port("127.0.0.1");
  httpThread_ = std::thread([this] { http_->listen_after_bind(); });
  waitRunning(*http_);
#ifdef CPPHTTPLIB_OPENSSL_SUPPORT
  const auto certs = testkit::makeTestCertificates(dir, "DNS:api.ip.sb,DNS:ipinfo.io,DNS:api.ipify.org");
  if (!certs) throw std::runtime_error("cannot create the test certificate authority");
  caFile_ = certs->caFile;
  const std::string cert = certs->certFile, key = certs->keyFile;
  https_ = std::make_unique<httplib::SSLServer>(cert.c_str(), key.c_str());
  https_->Get("/geoip", [this](const httplib::Request&, httplib::Response& res) { handle("geoip", res); });
  https_->Get("/json", [this](const httplib::Request&, httplib::Response& res) { handle("ipinfo", res); });
  https_->Get("/", [this](const httplib::Request& req, httplib::Response& res) {
    handle(req.get_param_value("format") == "json" ? "ipify" : "unknown", res);
  });
  httpsPort_ = https_->bind_to_any_port("127.0.0.1");
  httpsThread_ = std::thread([this] { https_->listen_after_bind(); });
  waitRunning(*https_);
#else
  (void)dir;
#endif
}

FakeLookup::~FakeLookup() {
  http_->stop();
  httpThread_.join();
  if (https_) {
    https_->stop();
    httpsThread_.join();
  }
}

void FakeLookup::answer(const std::string& service, std::string body, std::chrono::milliseconds delay) {
  std::lock_guard lock(mu_);
  answers_[service] = {std::move(body), delay};
}

std::string FakeLookup::routes() const {
  std::string routes = "80=127.0.0.1:" + std::to_string(httpPort_);
  if (https_) routes += ",443=127.0.0.1:" + std::to_string(httpsPort_);
  return routes;
}

int FakeLookup::hits(const std::string& service) {
  std::lock_guard lock(mu_);
  return hits_[service];
}

void FakeLookup::handle(const std::string& service, httplib::Response& res) {
  std::string body = "not found";
  std::chrono::milliseconds delay{0};
  {
    std::lock_guard lock(mu_);
    ++hits_[service];
    if (auto it = answers_.find(service); it != answers_.end()) {
      body = it->second.first;
      delay = it->second.second;
    } else {
      res.status = 404;
    }
  }
  std::this_thread::sleep_for(delay);
  res.set_content(body, "application/json");
}

std::string HttpReply::header(const std::string& name) const {
  // Header names compare without regard to letter case in this map.
  auto it = headers.find(name);
  return it == headers.end() ? std::string() : it->second;
}

std::string agentProgram() {
#ifdef _WIN32
  // The launcher's suites end every "orv-agent.exe" of the account by name,
  // as the launcher does before it starts its own; nothing keeps a suite
  // running beside them from its reach on Windows (on Linux those launchers
  // run in process namespaces of their own). So the agents started here run
  // under a name of their own: a link to the program where the file system
  // allows one, else a copy, made once per test program.
  static const testkit::TempDir dir;
  static const std::string path = [] {
    const std::string program = testkit::testProgram("orv-agent");
    const fs::path named = dir.path / testkit::exeName("orv-agent-" + testkit::randomHex(4));
    std::error_code ec;
    fs::create_hard_link(platform::pathFromUtf8(program), named, ec);
    if (ec) fs::copy_file(platform::pathFromUtf8(program), named);
    return platform::utf8Path(named);
  }();
  return path;
#else
  return testkit::testProgram("orv-agent");
#endif
}

AgentProcess::AgentProcess(const std::string& dir, const std::map<std::string, std::string>& env,
                           std::vector<std::string> args) {
  // The agent may answer (a refusal, a closed connection) while a test's
  // client still sends; that is a failed request, not the test's end.
  platform::ignoreBrokenPipe();
  // A main agent clears stale tunnel processes with taskkill, which must be
  // able to end trees; kept for the whole test program.
  static const testkit::TreeKillStandIn treeKill;
  logFile_ = dir + "/agent-" + testkit::randomHex(8) + ".log";
  if (auto it = env.find("ORV_AGENT_AUTH"); it != env.end()) token_ = it->second;
  std::vector<std::string> vars;
  for (const auto& e : platform::environment()) {
    if (e.rfind("ORV_AGENT_", 0) != 0 && e.rfind("CURL_CA_BUNDLE=", 0) != 0) vars.push_back(e);
  }
  for (const auto& [k, v] : env) vars.push_back(k + "=" + v);
  if (env.count("ORV_AGENT_HYSTERIA") == 0) {
    // A main agent ends every process named like its tunnel program when it
    // starts: a name of this test's own keeps it off other tests' tunnels.
    vars.push_back("ORV_AGENT_HYSTERIA=" + dir + "/hy-unused-" + testkit::randomHex(8));
  }
#ifdef _WIN32
  // Wine gives the agent no polite end, so it is ended by force, perhaps
  // while it starts a curl of its exit lookups; Wine leaves such a program
  // behind, hung in its start, holding what it inherited (the test's output
  // among it, so the test would never be seen to end). Tied to the test
  // program, the agent and what it starts end with it at the latest.
  constexpr bool tie = true;
#else
  constexpr bool tie = false;
#endif
  auto p = testkit::startLogged(agentProgram(), args, vars, logFile_, std::chrono::seconds(2), tie);
  if (!p) throw std::runtime_error(p.error().message());
  proc_ = std::move(p).value();
}

AgentProcess::~AgentProcess() { stop(); }

void AgentProcess::stop() {
  if (!proc_.has()) return;
  if (port_ > 0 && !proc_->tryWait()) {
    // The agent ends its tunnel; a refusal or no answer changes nothing here.
    httplib::Client cli("127.0.0.1", port_);
    cli.set_connection_timeout(2, 0);
    cli.set_read_timeout(10, 0);
    httplib::Headers headers;
    if (!token_.empty()) headers.emplace("X-Orv-Auth", token_);
    (void)cli.Post("/disconnect", headers, "", "application/json");
  }
  proc_.reset();
}

std::string AgentProcess::log() const { return testkit::readAll(logFile_); }

bool AgentProcess::waitForLog(const std::string& part, std::chrono::milliseconds limit) {
  return eventually([&] { return log().find(part) != std::string::npos; }, limit);
}

bool AgentProcess::waitReady() {
  const std::string marker = "orv-agent on http://127.0.0.1:";
  (void)eventually([&] {
    const std::string text = log();
    if (auto pos = text.find(marker); pos != std::string::npos) {
      port_ = std::atoi(text.c_str() + pos + marker.size());
      return true;
    }
    return proc_->tryWait().has_value();
  }, std::chrono::seconds(20));
  return port_ > 0;
}

std::optional<platform::ExitStatus> AgentProcess::waitExit(std::chrono::milliseconds limit) {
  return proc_->waitFor(limit);
}

HttpReply AgentProcess::request(const std::string& method, const std::string& path, const std::string& body,
                                const httplib::Headers& headers) {
  httplib::Client cli("127.0.0.1", port_);
  cli.set_read_timeout(60, 0);
  httplib::Request req;
  req.method = method;
  req.path = path;
  req.headers = headers;
  req.body = body;
  if (!body.empty() && !req.has_header("Content-Type")) req.set_header("Content-Type", "application/json");
  HttpReply out;
  auto res = cli.send(req);
  if (!res) return out;
  out.status = res->status;
  out.body = res->body;
  out.headers = res->headers;
  return out;
}

}  // namespace orv::testing
