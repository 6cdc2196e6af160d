// The account environments plug in here: a main instance calls this once
// before it serves. Until they exist, a main instance serves the tunnel API
// only.
#include "agent/api.hpp"

namespace orv::agent {

void registerSocialRoutes(Agent& /*agent*/, httplib::Server& /*server*/) {}

}  // namespace orv::agent
