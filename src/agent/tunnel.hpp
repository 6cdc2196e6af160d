#pragma once
// The agent's one tunnel: its process, the order it serves, and the locks.
#include <memory>
#include <mutex>
#include <string>

#include "platform/process.hpp"

namespace orv::agent {

struct TunnelState {
  std::mutex mu;         // guards hyCmd and active; held only for single reads and updates
  std::mutex connectMu;  // serialises whole /connect requests; taken before mu
  std::shared_ptr<platform::Process> hyCmd;  // the running tunnel process, or none
  std::string active;    // order of the last successful /connect, "static", or empty
};

}  // namespace orv::agent
