#pragma once
// Command lines with single-dash long options: "-name value", "-name=value"
// (a double dash works too), "-h"/"-help" for the usage listing. Parsing
// stops at the first argument that is not an option, or after "--"; the rest
// is handed back untouched. Option names must be written in full.
#include <map>
#include <string>
#include <vector>

#include "common/error.hpp"

namespace orv::platform {

struct OptionSpec {
  std::string name;  // without the dash
  bool takesValue = true;
};

struct ParsedCommandLine {
  bool help = false;                          // -h or -help was given
  std::map<std::string, std::string> values;  // options given, by name (last one wins)
  std::vector<std::string> rest;              // arguments after the options
};

// argv[0] is the program name and is skipped. "h" and "help" are always known.
// A malformed command line is an error ("flag provided but not defined: -x",
// "flag needs an argument: -x").
Result<ParsedCommandLine> parseCommandLine(const std::vector<std::string>& argv, const std::vector<OptionSpec>& specs);

}  // namespace orv::platform
