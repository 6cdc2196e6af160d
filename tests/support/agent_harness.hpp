#pragma once
// Real peers for the agent's tests: the agent program as a process on a free
// loopback port, a fake ERP service, and a fake lookup service (plain HTTP
// and HTTPS with a certificate from a test authority) that the fake tunnel
// program routes every probe to.
#include <httplib.h>

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/process.hpp"
#include "testkit.hpp"

namespace orv::testing {

using testkit::freeLoopbackPort;
using testkit::TempDir;
using testkit::uniqueCopyOf;

// The fake ERP service: answers every GET with the scripted status and body.
class FakeErp {
 public:
  FakeErp();
  ~FakeErp();
  std::string base() const;
  void reply(int status, std::string body, std::chrono::milliseconds delay = {});
  // The same, `body` sent gzip-compressed with "Content-Encoding: gzip".
  void replyGzipped(int status, const std::string& body);
  // The common good reply for one order.
  void replyParams(const std::string& host, int port, const std::string& auth);
  std::string lastTarget();
  // A header of the last request ("" when absent).
  std::string lastHeader(const std::string& name);
  int requests();
  // The most requests that were in progress at the same time.
  int maxInFlight();

 private:
  httplib::Server srv_;
  int port_ = 0;
  std::thread thread_;
  std::mutex mu_;
  int status_ = 200;
  std::string body_;
  std::chrono::milliseconds delay_{0};
  bool gzipped_ = false;
  std::string lastTarget_;
  httplib::Headers lastHeaders_;
  int requests_ = 0;
  int inFlight_ = 0;
  int maxInFlight_ = 0;
};

// The four lookup services behind the fake tunnel: "ip-api" (plain HTTP,
// /json/), "geoip" (/geoip), "ipinfo" (/json), "ipify" (/?format=json).
class FakeLookup {
 public:
  explicit FakeLookup(const std::string& dir);
  // Whether the HTTPS services are served too. The TLS test server is
  // OpenSSL's, which the Windows build lacks: there only ip-api, a plain
  // HTTP service, answers, and the HTTPS ones have no route.
  static bool servesHttps();
  ~FakeLookup();
  // Scripted answer for one service.
  void answer(const std::string& service, std::string body, std::chrono::milliseconds delay = {});
  // The certificate authority file for CURL_CA_BUNDLE (empty without HTTPS).
  const std::string& caFile() const { return caFile_; }
  // ORV_FAKE_TUNNEL_ROUTES for the fake tunnel program.
  std::string routes() const;
  int hits(const std::string& service);

 private:
  void handle(const std::string& service, httplib::Response& res);
  std::string caFile_;
  std::unique_ptr<httplib::Server> http_;
  std::unique_ptr<httplib::Server> https_;  // TLS (OpenSSL's); none without it
  int httpPort_ = 0, httpsPort_ = 0;
  std::thread httpThread_, httpsThread_;
  std::mutex mu_;
  std::map<std::string, std::pair<std::string, std::chrono::milliseconds>> answers_;
  std::map<std::string, int> hits_;
};

struct HttpReply {
  int status = 0;  // 0: no reply
  std::string body;
  httplib::Headers headers;
  std::string header(const std::string& name) const;
};

// The agent program as a process: ORV_AGENT_ variables of the test's own
// environment are dropped, `env` added (without ORV_AGENT_HYSTERIA in it, a
// tunnel program name of the test's own); standard error goes to a file. Ended
// as the launcher ends it: POST /disconnect, then a polite end, then a forced
// one after a grace, then the wait.
class AgentProcess {
 public:
  AgentProcess(const std::string& dir, const std::map<std::string, std::string>& env,
               std::vector<std::string> args = {});
  ~AgentProcess();
  // Waits (bounded) for the "orv-agent on http://" line; false when the
  // program ended or never said so.
  bool waitReady();
  int port() const { return port_; }
  std::string hostport() const { return "127.0.0.1:" + std::to_string(port_); }
  std::string log() const;
  // Waits (bounded) until the log holds `part`.
  bool waitForLog(const std::string& part, std::chrono::milliseconds limit = std::chrono::seconds(15));
  platform::Process& process() { return *proc_; }
  // Ends the agent as the launcher does (nothing when it has ended already).
  void stop();
  // Waits (bounded) for the end of the process.
  std::optional<platform::ExitStatus> waitExit(std::chrono::milliseconds limit = std::chrono::seconds(15));

  HttpReply request(const std::string& method, const std::string& path, const std::string& body = {},
                    const httplib::Headers& headers = {});

 private:
  std::string logFile_;
  std::string token_;  // ORV_AGENT_AUTH, sent with the final /disconnect
  platform::ProcessGuard proc_;
  int port_ = 0;
};

std::string agentProgram();

}  // namespace orv::testing
