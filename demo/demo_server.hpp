#pragma once
// What the demo's stand-in services share: their command-line options and
// their life as a loopback HTTP server until asked to stop.
#include <httplib.h>

#include <cstdio>
#include <string>
#include <thread>

#include "common/hostport.hpp"
#include "common/log.hpp"
#include "platform/signals.hpp"

namespace orv::demo {

// The value after "-NAME", or `def`.
inline std::string optionValue(int argc, char** argv, const std::string& name, const std::string& def) {
  for (int i = 1; i + 1 < argc; ++i) {
    if (argv[i] == "-" + name) return argv[i + 1];
  }
  return def;
}

// Serves on `at` (port 0: any free one) until a shutdown signal. The first
// line on standard output is "listening on HOST:PORT"; 1 when it cannot listen.
inline int serveUntilShutdown(httplib::Server& server, const HostPort& at, const std::string& who) {
  const int port = at.port == 0 ? server.bind_to_any_port(at.host)
                                : (server.bind_to_port(at.host, at.port) ? at.port : -1);
  if (port <= 0) {
    logf("{}: cannot listen on {}", who, joinHostPort(at.host, at.port));
    return 1;
  }
  std::printf("listening on %s:%d\n", at.host.c_str(), port);
  std::fflush(stdout);
  std::thread serving([&] { server.listen_after_bind(); });
  platform::waitForShutdownSignal();
  server.stop();
  serving.join();
  return 0;
}

}  // namespace orv::demo
