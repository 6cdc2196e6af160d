#pragma once
// Small helpers shared by the account-environment unit tests.
#include "platform/env.hpp"
#include "testkit.hpp"

namespace orv::agent::social::testutil {

using testkit::readAll;
using testkit::TempDir;
using testkit::writeAll;

}  // namespace orv::agent::social::testutil
