// The account environments plug in here: a main instance calls this once
// before it serves (a child instance never does).
#include <memory>

#include "agent/api.hpp"
#include "agent/social/social.hpp"

namespace orv::agent {

void registerSocialRoutes(Agent& agent, httplib::Server& server) {
  // Lives as long as the agent serves, which is the rest of the process.
  static std::unique_ptr<social::SocialManager> manager =
      social::newSocialManager(agent.settings.dataDir, agent.settings.exeDir, &agent);
  manager->registerRoutes(server);
}

}  // namespace orv::agent
