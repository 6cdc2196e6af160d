#include "agent_harness.hpp"

#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>

#include "platform/env.hpp"

namespace orv::testing {
namespace fs = std::filesystem;

namespace {
std::string randomSuffix() {
  std::random_device rd;
  std::uniform_int_distribution<uint64_t> dist;
  std::ostringstream out;
  out << std::hex << dist(rd);
  return out.str();
}

template <class Server>
void waitRunning(Server& s) {
  for (int i = 0; i < 5000 && !s.is_running(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
}
}  // namespace

TempDir::TempDir() {
  path_ = (fs::temp_directory_path() / ("orv-agent-test-" + randomSuffix())).string();
  fs::create_directories(path_);
}

TempDir::~TempDir() {
  std::error_code ec;
  fs::remove_all(path_, ec);
}

int freeLoopbackPort() {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
  socklen_t len = sizeof sa;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len);
  ::close(fd);
  return ntohs(sa.sin_port);
}

std::string uniqueCopyOf(const std::string& program, const std::string& dir, const std::string& prefix) {
  // Image names are compared by file name; keep it within the 15 characters
  // a process's short name holds anyway.
  const std::string target = dir + "/" + prefix + randomSuffix().substr(0, 8);
  fs::copy_file(program, target, fs::copy_options::overwrite_existing);
  fs::permissions(target, fs::perms::owner_all);
  return target;
}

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

FakeLookup::FakeLookup(const std::string& dir) {
  caFile_ = dir + "/ca.pem";
  const std::string key = dir + "/lookup.key", cert = dir + "/lookup.pem";
  const std::string ec = "-newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 2";
  const std::string caCmd = "openssl req -x509 " + ec + " -keyout " + dir + "/ca.key -out " + caFile_ +
                            " -subj /CN=orv-test-ca >/dev/null 2>&1";
  const std::string leafCmd = "openssl req " + ec + " -keyout " + key + " -out " + cert + " -subj /CN=lookup -CA " +
                              caFile_ + " -CAkey " + dir +
                              "/ca.key -addext subjectAltName=DNS:api.ip.sb,DNS:ipinfo.io,DNS:api.ipify.org"
                              " -addext basicConstraints=critical,CA:FALSE >/dev/null 2>&1";
  if (std::system(caCmd.c_str()) != 0 || std::system(leafCmd.c_str()) != 0) {
    throw std::runtime_error("cannot create the test certificate authority");
  }
  http_ = std::make_unique<httplib::Server>();
  https_ = std::make_unique<httplib::SSLServer>(cert.c_str(), key.c_str());
  http_->Get("/json/", [this](const httplib::Request&, httplib::Response& res) { handle("ip-api", res); });
  https_->Get("/geoip", [this](const httplib::Request&, httplib::Response& res) { handle("geoip", res); });
  https_->Get("/json", [this](const httplib::Request&, httplib::Response& res) { handle("ipinfo", res); });
  https_->Get("/", [this](const httplib::Request& req, httplib::Response& res) {
    handle(req.get_param_value("format") == "json" ? "ipify" : "unknown", res);
  });
  httpPort_ = http_->bind_to_any_port("127.0.0.1");
  httpsPort_ = https_->bind_to_any_port("127.0.0.1");
  httpThread_ = std::thread([this] { http_->listen_after_bind(); });
  httpsThread_ = std::thread([this] { https_->listen_after_bind(); });
  waitRunning(*http_);
  waitRunning(*https_);
}

FakeLookup::~FakeLookup() {
  http_->stop();
  https_->stop();
  httpThread_.join();
  httpsThread_.join();
}

void FakeLookup::answer(const std::string& service, std::string body, std::chrono::milliseconds delay) {
  std::lock_guard lock(mu_);
  answers_[service] = {std::move(body), delay};
}

std::string FakeLookup::routes() const {
  return "80=127.0.0.1:" + std::to_string(httpPort_) + ",443=127.0.0.1:" + std::to_string(httpsPort_);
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

std::string agentProgram() { return std::string(ORV_TEST_BIN_DIR) + "/orv-agent"; }

AgentProcess::AgentProcess(const std::string& dir, const std::map<std::string, std::string>& env,
                           std::vector<std::string> args) {
  // The agent may answer (a refusal, a closed connection) while a test's
  // client still sends; that is a failed request, not the test's end.
  ::signal(SIGPIPE, SIG_IGN);
  logFile_ = dir + "/agent-" + randomSuffix() + ".log";
  platform::ProcessSpec spec;
  spec.program = agentProgram();
  spec.args = std::move(args);
  std::vector<std::string> vars;
  for (const auto& e : platform::environment()) {
    if (e.rfind("ORV_AGENT_", 0) != 0 && e.rfind("CURL_CA_BUNDLE=", 0) != 0) vars.push_back(e);
  }
  for (const auto& [k, v] : env) vars.push_back(k + "=" + v);
  spec.env = vars;
  spec.out = platform::Stdio::appendFile;
  spec.outFile = logFile_;
  spec.err = platform::Stdio::appendFile;
  spec.errFile = logFile_;
  auto p = platform::Process::start(spec);
  if (!p) throw std::runtime_error(p.error().message());
  proc_ = std::make_unique<platform::Process>(std::move(p).value());
}

AgentProcess::~AgentProcess() {
  if (!proc_->tryWait()) {
    (void)proc_->kill();
    (void)proc_->wait();
  }
}

std::string AgentProcess::log() const {
  std::ifstream in(logFile_);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

bool AgentProcess::waitForLog(const std::string& part, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    if (log().find(part) != std::string::npos) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return false;
}

bool AgentProcess::waitReady() {
  const std::string marker = "orv-agent on http://127.0.0.1:";
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (std::chrono::steady_clock::now() < deadline) {
    const std::string text = log();
    if (auto pos = text.find(marker); pos != std::string::npos) {
      port_ = std::atoi(text.c_str() + pos + marker.size());
      return port_ > 0;
    }
    if (proc_->tryWait()) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return false;
}

std::optional<platform::ExitStatus> AgentProcess::waitExit(std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    if (auto st = proc_->tryWait()) return st;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return std::nullopt;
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
