#include <string>
#include <vector>

#include "platform/dialog.hpp"
#include "platform/env.hpp"
#include "platform/process.hpp"
#include "platform/search_path.hpp"

namespace orv::platform {
namespace {

// zenity needs a display to talk to; without one there is nobody to ask.
bool haveDisplay() { return !getEnv("DISPLAY").empty() || !getEnv("WAYLAND_DISPLAY").empty(); }

// A text holding a NUL cannot be passed whole as an argument; it is left out.
void addText(std::vector<std::string>& args, const std::string& option, const std::string& value) {
  if (value.find('\0') != std::string::npos) return;
  args.push_back(option + value);
}

// Runs zenity with the given kind of box; the exit code, or -1 when no box
// could be shown.
int runZenity(const std::string& kind, const std::string& caption, const std::string& text) {
  if (!haveDisplay()) return -1;
  const std::string zenity = findOnSearchPath("zenity");
  if (zenity.empty()) return -1;
  ProcessSpec spec;
  spec.program = zenity;
  // Versions in the text come from the update service: never markup.
  spec.args = {kind, "--no-markup"};
  addText(spec.args, "--title=", caption);
  addText(spec.args, "--text=", text);
  spec.in = Stdio::null;
  spec.out = Stdio::null;
  spec.err = Stdio::null;
  auto proc = Process::start(spec);
  if (!proc) return -1;
  auto status = proc->wait();
  if (!status) return -1;
  if (status->signal != 0) return -1;
  return status->code;
}

}  // namespace

bool askYesNo(const std::string& caption, const std::string& text) {
  return runZenity("--question", caption, text) == 0;
}

void showNotice(const std::string& caption, const std::string& text) { (void)runZenity("--info", caption, text); }

}  // namespace orv::platform
