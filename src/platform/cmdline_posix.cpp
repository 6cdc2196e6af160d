#include <getopt.h>

#include <mutex>
#include <string_view>

#include "platform/cmdline.hpp"

namespace orv::platform {
namespace {

// getopt keeps its state in globals.
std::mutex getoptMu;

// The option name as written in an argument: dashes and any "=value" cut off.
std::string writtenName(std::string_view arg) {
  while (!arg.empty() && arg.front() == '-') arg.remove_prefix(1);
  const auto eq = arg.find('=');
  if (eq != std::string_view::npos) arg = arg.substr(0, eq);
  return std::string(arg);
}

}  // namespace

Result<ParsedCommandLine> parseCommandLine(const std::vector<std::string>& argv, const std::vector<OptionSpec>& specs) {
  ParsedCommandLine out;
  std::vector<std::string> store = argv;
  if (store.empty()) store.push_back("program");
  std::vector<char*> args;
  for (auto& a : store) args.push_back(a.data());
  args.push_back(nullptr);

  std::vector<option> longOpts;
  for (const auto& s : specs) {
    longOpts.push_back(option{s.name.c_str(), s.takesValue ? required_argument : no_argument, nullptr, 0});
  }
  longOpts.push_back(option{"h", no_argument, nullptr, 0});
  longOpts.push_back(option{"help", no_argument, nullptr, 0});
  longOpts.push_back(option{nullptr, 0, nullptr, 0});
  const int helpIndex = static_cast<int>(specs.size());

  std::lock_guard lock(getoptMu);
  optind = 0;  // a fresh scan (GNU: also resets the internal state)
  opterr = 0;  // errors are reported by the caller with the usage listing
  const int argc = static_cast<int>(store.size());
  for (;;) {
    const int at = optind == 0 ? 1 : optind;
    int index = -1;
    // "+": stop at the first non-option; ":": report a missing value as ':'.
    const int c = getopt_long_only(argc, args.data(), "+:", longOpts.data(), &index);
    if (c == -1) break;
    const std::string arg = at < argc ? store[at] : std::string();
    if (c == ':') {
      return Error::make("flag needs an argument: -" + writtenName(arg));
    }
    if (c != 0 || index < 0) return Error::make("flag provided but not defined: -" + writtenName(arg));
    const std::string name = longOpts[static_cast<size_t>(index)].name;
    // getopt accepts unique prefixes ("-mo" for "-mode"); the syntax does not.
    if (writtenName(arg) != name) return Error::make("flag provided but not defined: -" + writtenName(arg));
    if (index >= helpIndex) {
      out.help = true;
      return out;
    }
    out.values[name] = optarg != nullptr ? optarg : "";
  }
  for (int i = optind; i < argc; ++i) out.rest.push_back(store[static_cast<size_t>(i)]);
  return out;
}

}  // namespace orv::platform
