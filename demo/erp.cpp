// A stand-in for the vendor's ERP service, for the demo on one machine: it
// hands out the tunnel parameters of one demo order, pointing at a SOCKS5
// exit on loopback, and tells the launcher's bundle check that nothing newer
// is published.
//   orv-demo-erp -listen 127.0.0.1:0 -exit 127.0.0.1:PORT -order DEMO-0001
//                [-exit2 127.0.0.2:PORT -exit-choice FILE] [-update-dir DIR [-tampered-update]]
// ORV_DEMO_TOKEN is the bearer token it accepts and ORV_DEMO_AUTH the
// tunnel secret it hands out (from the environment, so neither shows in the
// process list). The first line on standard output is "listening on ADDR".
//
// With -update-dir DIR it also publishes a signed bundle update: DIR holds
// bin-latest.json, its signature bin-latest.json.minisig and the files the
// manifest lists, served under /desktop/win/ (scripts/run.sh makes them).
// -tampered-update serves the manifest changed after it was signed, so the
// launcher's refusal can be seen in its log.
#include <httplib.h>
#include <nlohmann/json.hpp>

#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>

#include "common/log.hpp"
#include "platform/crypto.hpp"
#include "platform/env.hpp"
#include "common/hostport.hpp"
#include "common/text.hpp"
#include "platform/fs.hpp"
#include "platform/paths.hpp"
#include "platform/signals.hpp"

#include "demo_server.hpp"

namespace {

using orv::demo::optionValue;

// The signed bundle update of the demo, read from `dir` at each request so
// that run.sh can sign the manifest once it knows this server's address.
// Registered before the plain "nothing newer" answer, which it then shadows.
void serveSignedUpdate(httplib::Server& server, const std::string& dir, bool tampered) {
  auto readFile = [dir](const std::string& name) -> std::optional<std::string> {
    // Only plain names: nothing outside the update folder is served.
    if (name.empty() || name.find_first_of("/\\") != std::string::npos || name[0] == '.') return std::nullopt;
    auto text = orv::platform::readFile(orv::platform::joinPath(dir, name));
    if (!text.ok()) return std::nullopt;
    return *text;
  };
  server.Get("/desktop/win/bin-latest.json", [readFile, tampered](const httplib::Request&, httplib::Response& res) {
    auto doc = readFile("bin-latest.json");
    if (!doc) {
      res.status = 404;
      return;
    }
    if (tampered) {
      // One member added after signing: the signature no longer holds.
      const size_t end = doc->rfind('}');
      if (end != std::string::npos) doc->insert(end, ",\"note\":\"changed after signing\"");
      orv::logf("demo erp: serving the bundle manifest changed after it was signed");
    }
    res.set_content(*doc, "application/json");
  });
  server.Get(R"(/desktop/win/(bin-latest\.json\.minisig|files/[^/]+))",
             [readFile](const httplib::Request& req, httplib::Response& res) {
               const std::string what = req.matches[1];
               auto bytes = readFile(what.rfind("files/", 0) == 0 ? what.substr(6) : what);
               if (!bytes) {
                 res.status = 404;
                 return;
               }
               res.set_content(*bytes, "application/octet-stream");
             });
}

bool hasFlag(int argc, char** argv, const std::string& name) {
  for (int i = 1; i < argc; ++i) {
    if (argv[i] == "-" + name) return true;
  }
  return false;
}
// The demo order's second exit, to show what happens when an order's exit
// changes while the bundle runs: the order can be moved to it and back. The
// choice is a file, read at every parameter request, so that a move needs no
// restart and can be made from outside the demo's loopback-only network
// namespace: it holds "second" while the order is on the second exit;
// anything else, or no file, means the first.
class DemoExits {
 public:
  DemoExits(orv::HostPort first, std::optional<orv::HostPort> second, std::string choiceFile)
      : first_(std::move(first)), second_(std::move(second)), choiceFile_(std::move(choiceFile)) {}

  const orv::HostPort& current() const {
    if (!second_ || choiceFile_.empty()) return first_;
    const auto choice = orv::platform::readFile(choiceFile_);
    return choice && orv::trimSpace(*choice) == "second" ? *second_ : first_;
  }

 private:
  orv::HostPort first_;
  std::optional<orv::HostPort> second_;
  std::string choiceFile_;
};

}  // namespace

int main(int argc, char** argv) {
  using nlohmann::json;
  const std::string listen = optionValue(argc, argv, "listen", "127.0.0.1:0");
  const std::string exitAddr = optionValue(argc, argv, "exit", "");
  const std::string order = optionValue(argc, argv, "order", "DEMO-0001");
  const std::string token = orv::platform::getEnv("ORV_DEMO_TOKEN");
  const std::string auth = orv::platform::getEnv("ORV_DEMO_AUTH");
  const std::string secondExitAddr = optionValue(argc, argv, "exit2", "");
  const auto exitAt = orv::parseHostPort(exitAddr);
  const auto secondExitAt = orv::parseHostPort(secondExitAddr);
  const auto listenAt = orv::parseHostPort(listen);
  if (!exitAt || (!secondExitAddr.empty() && !secondExitAt) || !listenAt || token.empty() || auth.empty()) {
    std::fprintf(stderr,
                 "usage: ORV_DEMO_TOKEN=... ORV_DEMO_AUTH=... %s -listen 127.0.0.1:0 -exit HOST:PORT [-order NO]"
                 " [-exit2 HOST:PORT -exit-choice FILE]\n",
                 argv[0]);
    return 2;
  }
  const DemoExits exits(*exitAt, secondExitAt ? std::optional<orv::HostPort>(*secondExitAt) : std::nullopt,
                        optionValue(argc, argv, "exit-choice", ""));

  orv::platform::installShutdownSignals();
  httplib::Server server;
  server.Get("/api/cloud-service/hysteria", [&](const httplib::Request& req, httplib::Response& res) {
    const bool authorised = orv::platform::constantTimeEqual(req.get_header_value("Authorization"), "Bearer " + token);
    if (!authorised) {
      res.status = 401;
      res.set_content(json{{"error", "unauthorised"}}.dump(), "application/json");
      return;
    }
    const std::string asked = req.get_param_value("order_no");
    if (asked != order) {
      res.set_content(json{{"data", {{"hysteria", nullptr}, {"status", "unknown order"}}}}.dump(), "application/json");
      return;
    }
    const orv::HostPort& exitNow = exits.current();
    json params = {{"host", exitNow.host}, {"port", exitNow.port}, {"auth", auth},
                   {"obfs", ""},         {"sni", ""},             {"insecure", true}};
    res.set_content(json{{"data", {{"hysteria", params}, {"status", "ready"}}}}.dump(), "application/json");
    orv::logf("demo erp: handed out the parameters of order {} (exit {})", order,
              orv::joinHostPort(exitNow.host, exitNow.port));
  });
  if (const std::string updates = optionValue(argc, argv, "update-dir", ""); !updates.empty()) {
    serveSignedUpdate(server, updates, hasFlag(argc, argv, "tampered-update"));
  }
  // The launcher's bundle check: nothing newer than what is installed.
  server.Get("/desktop/win/bin-latest.json", [](const httplib::Request&, httplib::Response& res) {
    res.set_content(json{{"version", "0"}, {"files", json::array()}}.dump(), "application/json");
  });
  return orv::demo::serveUntilShutdown(server, *listenAt, "demo erp");
}
