#pragma once
// The tunnel program (Hysteria client): clearing stale copies, starting it
// with hysteria.yaml, waiting for its SOCKS5 listener, stopping it.
#include <string>
#include <string_view>

#include "agent/agent.hpp"
#include "common/error.hpp"

namespace orv::agent {

// (Re)starts the tunnel program and waits until `socksAddr` accepts
// connections. Runs under connectMu.
Error restartHysteria(Agent& agent);

// Stops the tunnel program if one runs; never fails. Safe from several
// threads at once: each process is ended by exactly one caller.
void stopHysteria(Agent& agent);

// One look: something accepts TCP connections at host:port within 300 ms.
bool waitForTCPListener(const std::string& hostport);

// Ends every process of this user named `imageName` (blank: the tunnel
// program's default name), with their descendants.
Error cleanupOrphanWireproxyProcesses(const std::string& imageName);

// The file-name part of a program path, either separator accepted.
std::string imageNameOf(std::string_view programPath);

}  // namespace orv::agent
