#pragma once
// Shared pieces of the launcher tests: real ZIP packages,
// real HTTP and HTTPS servers on 127.0.0.1 (port 0) with a test certificate
// authority that the HTTP client is told to trust.
#include <gtest/gtest.h>
#include <httplib.h>
#include <zip.h>

#include <atomic>
#include <cctype>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "testkit.hpp"
#include "platform/paths.hpp"

namespace orv::launcher::testing {

namespace fs = std::filesystem;

using testkit::randomHex;
using testkit::readAll;
using testkit::ScopedEnv;
using testkit::TempDir;
using testkit::writeAll;

inline std::string upper(std::string s) {
  for (auto& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

// Every file name under `dir` (one level) that contains `part`.
inline std::vector<std::string> namesContaining(const fs::path& dir, const std::string& part) {
  std::vector<std::string> out;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(dir, ec)) {
    const std::string name = platform::utf8Path(e.path().filename());
    if (name.find(part) != std::string::npos) out.push_back(name);
  }
  return out;
}

// A ZIP archive with the given entries (stored in this order), as bytes.
inline std::string makeZip(const std::vector<std::pair<std::string, std::string>>& entries) {
  return testkit::zipped(entries);
}

// An extension package whose root manifest carries `version`.
inline std::string makeXpi(const std::string& version) {
  return makeZip({{"manifest.json", R"({"manifest_version":2,"name":"acct","version":")" + version + R"("})"},
                  {"background.js", "console.log('v" + version + "');"}});
}

// A test certificate authority and a server certificate for 127.0.0.1,
// made once per test program.
struct TestCA {
  testkit::TempDir dir;
  std::string caFile, certFile, keyFile;
  bool ok = false;

  static const TestCA& get() {
    static TestCA ca;
    return ca;
  }

 private:
  TestCA() {
    if (auto c = testkit::makeTestCertificates(dir.str(), "IP:127.0.0.1")) {
      caFile = c->caFile;
      certFile = c->certFile;
      keyFile = c->keyFile;
      ok = true;
    }
  }
};

// Points the HTTP client's trust at the test CA for the life of the scope.
struct TrustTestCA : ScopedEnv {
  TrustTestCA() : ScopedEnv("CURL_CA_BUNDLE", TestCA::get().caFile) {}
};

// Why there are no HTTPS test servers here, or empty where there are: the
// TLS test server is OpenSSL's, which the Windows build does not have (the
// programs use the system's TLS there). Tests that need one skip with it.
#ifdef CPPHTTPLIB_OPENSSL_SUPPORT
inline constexpr const char* kNoTlsTestServers = "";
#else
inline constexpr const char* kNoTlsTestServers = "no HTTPS test server on this system (the test server's TLS is OpenSSL's)";
#endif

// A real server on a free loopback port: register routes on `srv`, then
// start(). Stopped and joined by the destructor; handlers that hold a
// response open wait for `release` (bounded) so stopping never hangs.
class TestServer {
 public:
  explicit TestServer(bool tls = false) : tls_(tls) {
    if (tls) {
#ifdef CPPHTTPLIB_OPENSSL_SUPPORT
      const auto& ca = TestCA::get();
      srv_ = std::make_unique<httplib::SSLServer>(ca.certFile.c_str(), ca.keyFile.c_str());
#else
      ADD_FAILURE() << kNoTlsTestServers;
      srv_ = std::make_unique<httplib::Server>();
#endif
    } else {
      srv_ = std::make_unique<httplib::Server>();
    }
    srv_->set_pre_routing_handler([this](const httplib::Request&, httplib::Response&) {
      ++requests;
      return httplib::Server::HandlerResponse::Unhandled;
    });
  }
  ~TestServer() { stop(); }
  TestServer(const TestServer&) = delete;
  TestServer& operator=(const TestServer&) = delete;

  httplib::Server& srv() { return *srv_; }

  void start() {
    port_ = srv_->bind_to_any_port("127.0.0.1");
    ASSERT_GT(port_, 0);
    thread_ = std::thread([this] { srv_->listen_after_bind(); });
    ASSERT_TRUE(testkit::eventually([this] { return srv_->is_running(); }, std::chrono::seconds(10),
                                    std::chrono::milliseconds(1)));
  }

  void stop() {
    release.store(true);
    if (thread_.joinable()) {
      srv_->stop();
      thread_.join();
    }
  }

  std::string url(const std::string& path) const {
    return std::string(tls_ ? "https" : "http") + "://127.0.0.1:" + std::to_string(port_) + path;
  }

  // Serves `body` at `path`.
  void serve(const std::string& path, std::string body, int status = 200) {
    srv_->Get(path, [this, body = std::move(body), status](const httplib::Request&, httplib::Response& res) {
      res.status = status;
      res.set_content(body, "application/octet-stream");
    });
  }

  // Sends half of `body` after announcing all of it, then drops the connection.
  void serveTruncated(const std::string& path, std::string body) {
    srv_->Get(path, [this, body = std::move(body)](const httplib::Request&, httplib::Response& res) {
      res.set_content_provider(body.size(), "application/octet-stream",
                               [body](size_t, size_t, httplib::DataSink& sink) {
                                 sink.write(body.data(), body.size() / 2);
                                 return false;
                               });
    });
  }

  // Sends the first bytes of `body`, then stalls until released.
  void serveStalled(const std::string& path, std::string body) {
    srv_->Get(path, [this, body = std::move(body)](const httplib::Request&, httplib::Response& res) {
      res.set_content_provider(body.size(), "application/octet-stream",
                               [this, body](size_t offset, size_t, httplib::DataSink& sink) {
                                 if (offset == 0) {
                                   sink.write(body.data(), 1);
                                   return true;
                                 }
                                 for (int i = 0; i < 1000 && !release.load(); ++i) {
                                   std::this_thread::sleep_for(std::chrono::milliseconds(10));
                                 }
                                 return false;
                               });
    });
  }

  void redirect(const std::string& from, const std::string& to) {
    srv_->Get(from, [this, to](const httplib::Request&, httplib::Response& res) {
      res.set_redirect(to);
    });
  }

  std::atomic<int> requests{0};  // every request the server received
  std::atomic<bool> release{false};

 private:
  bool tls_;
  std::unique_ptr<httplib::Server> srv_;
  int port_ = 0;
  std::thread thread_;
};

}  // namespace orv::launcher::testing
