// The demo's stand-in ERP service moves the demo order between its two exits
// as its choice file says, read at every request.
#include <gtest/gtest.h>
#include <httplib.h>
#include <nlohmann/json.hpp>

#include <filesystem>
#include <regex>
#include <string>

#include "platform/env.hpp"
#include "platform/paths.hpp"
#include "testkit.hpp"

namespace orv::testing {
namespace {

// One service process runs through all steps, so a choice read only at start-up would fail at the
// second step. The address replies are compared whole, host and port, because the two exits differ
// in both.
TEST(DemoErp, HandsOutTheExitItsChoiceFileNames) {
  const testkit::TempDir tmp;
  // Only a path so far: no file is there when the service starts.
  const std::string choice = tmp.str("demo-exit");
  auto started = testkit::startLogged(
      testkit::testProgram("orv-demo-erp"),
      {"-listen", "127.0.0.1:0", "-exit", "127.0.0.1:18443", "-exit2", "127.0.0.2:18444", "-exit-choice", choice},
      platform::withEnvironment(platform::environment(), {"ORV_DEMO_TOKEN=demo-token", "ORV_DEMO_AUTH=demo-auth"}),
      tmp.str("erp.log"));
  ASSERT_TRUE(started.ok()) << started.error().message();
  const platform::ProcessGuard erp = std::move(started).value();
  int port = 0;
  // Port 0 lets the system pick a free port, so the real one has to be read from the log, which
  // may still be empty at the first tries.
  ASSERT_TRUE(testkit::eventually([&] {
    std::smatch m;
    const std::string log = testkit::readAll(tmp.path / "erp.log");
    if (!std::regex_search(log, m, std::regex(R"(listening on 127\.0\.0\.1:(\d+))"))) return false;
    port = std::stoi(m[1].str());
    return true;
  })) << testkit::readAll(tmp.path / "erp.log");

  httplib::Client client("127.0.0.1", port);
  const auto exitNow = [&]() -> std::string {
    const auto r = client.Get("/api/cloud-service/hysteria?order_no=DEMO-0001",
                              httplib::Headers{{"Authorization", "Bearer demo-token"}});
    // This text matches no expected address, so a failed request fails its step rather than
    // throwing in the JSON parser.
    if (!r || r->status != 200) return "no reply";
    const auto params = nlohmann::json::parse(r->body)["data"]["hysteria"];
    return params["host"].get<std::string>() + ":" + std::to_string(params["port"].get<int>());
  };
  struct Step {
    const char* choice;  // nullptr: no file
    const char* exit;
  };
  // The order goes there, back, there again and back once more. "second" comes with and without a
  // line end, and the last step takes away a file that was in use.
  for (const Step& s : {Step{nullptr, "127.0.0.1:18443"}, Step{"second\n", "127.0.0.2:18444"},
                        Step{"first", "127.0.0.1:18443"}, Step{"second", "127.0.0.2:18444"},
                        Step{nullptr, "127.0.0.1:18443"}}) {
    if (s.choice != nullptr) {
      testkit::writeAll(tmp.path / "demo-exit", s.choice);
    } else {
      // Removing a file that does not exist is no error, which the first step relies on.
      std::filesystem::remove(tmp.path / "demo-exit");
    }
    EXPECT_EQ(exitNow(), s.exit) << (s.choice != nullptr ? s.choice : "no file");
  }
}

}  // namespace
}  // namespace orv::testing
