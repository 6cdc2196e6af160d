// The launcher's questions to the user on Windows: the system's message
// boxes, on the session's desktop (under Wine: the test display).
#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>
#include <thread>

#include "launcher/update/extension_updater.hpp"
#include "test_display.hpp"

namespace orv::launcher {
namespace {

// The prompt and notice are the system's message boxes: each is read and
// answered as a user would, from another thread, while it is shown.
TEST(ExtensionUpdateDialog, PromptAndNoticeThroughMessageBoxes) {
  using testkit::MessageBoxButton;
  const struct {
    const char* name;
    MessageBoxButton button;
    bool prompt;  // the question, else the notice
    bool want;
  } cases[] = {
      {"question answered Yes", MessageBoxButton::yes, true, true},
      {"question answered No", MessageBoxButton::no, true, false},
      {"notice dismissed", MessageBoxButton::ok, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::optional<testkit::MessageBoxSeen> seen;
    std::thread user([&] {
      seen = testkit::answerMessageBox(extensionUpdateCaption, c.button, std::chrono::seconds(30));
    });
    bool answer = false;
    if (c.prompt) {
      answer = promptForExtensionUpdate("1.0", "<b>1.1</b>");
    } else {
      notifyExtensionUpdateSuccess("1.1");
    }
    user.join();
    ASSERT_TRUE(seen.has_value()) << "no message box appeared";
    EXPECT_EQ(seen->caption, extensionUpdateCaption);
    EXPECT_EQ(seen->text, c.prompt ? extensionUpdatePromptMessage("1.0", "<b>1.1</b>")
                                   : extensionUpdateSuccessMessage("1.1"));
    EXPECT_EQ(answer, c.want);
  }
}

}  // namespace
}  // namespace orv::launcher
