// Stands in for an updated orv-agent that is broken in a way one accept
// does not show: it listens on ORV_AGENT_LISTEN like the agent, then, as
// ORV_TEST_FAKE_AGENT says,
//   "dies-after MS"  answers /status as the agent does and exits (status 3)
//                    MS milliseconds after it began listening;
//   "wrong-status"   answers /status with 500 and keeps running.
#include <httplib.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

#include "common/hostport.hpp"
#include "platform/env.hpp"
#include "platform/stdio.hpp"

int main() {
  orv::platform::setBinaryStdio();
  const std::string listen = orv::platform::getEnv("ORV_AGENT_LISTEN");
  const std::string mode = orv::platform::getEnv("ORV_TEST_FAKE_AGENT");
  auto addr = orv::parseHostPort(listen);
  if (!addr) {
    std::fprintf(stderr, "fake agent: bad ORV_AGENT_LISTEN \"%s\"\n", listen.c_str());
    return 2;
  }
  httplib::Server srv;
  const bool wrong = mode == "wrong-status";
  srv.Get("/status", [wrong](const httplib::Request&, httplib::Response& res) {
    if (wrong) {
      res.status = 500;
      res.set_content("{\"ok\":false,\"error\":\"broken\"}", "application/json");
      return;
    }
    res.set_content("{\"ok\":true,\"active\":false,\"running\":false}", "application/json");
  });
  if (!srv.bind_to_port(addr->host, addr->port)) {
    std::fprintf(stderr, "fake agent: cannot listen on %s\n", listen.c_str());
    return 1;
  }
  std::fprintf(stderr, "fake agent: listening on %s (%s)\n", listen.c_str(), mode.c_str());
  std::fflush(stderr);
  if (mode.rfind("dies-after ", 0) == 0) {
    const int ms = std::atoi(mode.c_str() + 11);
    std::thread([ms] {
      std::this_thread::sleep_for(std::chrono::milliseconds(ms));
      std::fprintf(stderr, "fake agent: exiting as told\n");
      std::fflush(stderr);
      std::_Exit(3);
    }).detach();
  }
  srv.listen_after_bind();
  return 0;
}
