// A stand-in for the IP lookup service the agent asks for its exit's
// address (ip-api's plain HTTP form), for the demo on one machine: each
// demo exit is pointed at its own one, which answers every request with
// that exit's made-up public address and place.
//   orv-demo-lookup -listen 127.0.0.11:80 -ip 203.0.113.10 -country 演示一
//                   [-region 本机] [-city 回环]
// The first line on standard output is "listening on ADDR".
#include <httplib.h>
#include <nlohmann/json.hpp>

#include <cstdio>
#include <string>

#include "common/hostport.hpp"
#include "common/log.hpp"
#include "demo_server.hpp"
#include "platform/signals.hpp"

using orv::demo::optionValue;

int main(int argc, char** argv) {
  using nlohmann::json;
  const std::string listen = optionValue(argc, argv, "listen", "");
  const std::string ip = optionValue(argc, argv, "ip", "");
  const auto listenAt = orv::parseHostPort(listen);
  if (!listenAt || listenAt->port == 0 || ip.empty()) {
    std::fprintf(stderr, "usage: %s -listen HOST:PORT -ip ADDRESS [-country C] [-region R] [-city C]\n", argv[0]);
    return 2;
  }
  const std::string body = json{{"status", "success"},
                                {"country", optionValue(argc, argv, "country", "")},
                                {"regionName", optionValue(argc, argv, "region", "")},
                                {"city", optionValue(argc, argv, "city", "")},
                                {"query", ip}}
                               .dump();

  orv::platform::installShutdownSignals();
  httplib::Server server;
  server.Get("/json/", [&](const httplib::Request&, httplib::Response& res) {
    res.set_content(body, "application/json");
    orv::logf("demo lookup: answered {}", ip);
  });
  return orv::demo::serveUntilShutdown(server, *listenAt, "demo lookup");
}
