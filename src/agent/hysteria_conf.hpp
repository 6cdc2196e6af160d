#pragma once
// An order's tunnel parameters, and the Hysteria client configuration
// (hysteria.yaml) written from them.
#include <cstdint>
#include <string>
#include <string_view>

#include "common/error.hpp"

namespace orv::agent {

struct HysteriaParams {
  std::string Host;
  int64_t Port = 0;
  std::string Auth;
  std::string Obfs;
  std::string SNI;
  bool Insecure = false;
};

// Whether `host` can be written unquoted after "server: ": no blank or
// control character and no YAML line separator that could end the scalar
// or the line.
bool hostIsPlain(std::string_view host);

// The hysteria.yaml text for `p` with the SOCKS5 listener at `socksAddr`.
std::string renderHysteriaConf(const HysteriaParams& p, const std::string& socksAddr);

// Writes renderHysteriaConf to `path` (created or replaced, mode 0600).
Error writeHysteriaConf(const HysteriaParams& p, const std::string& socksAddr, const std::string& path);

// A YAML double-quoted scalar. Control characters and the YAML line
// separators are written as escapes, so a value can never start a new line
// or key of the file.
std::string yamlQuote(std::string_view s);

}  // namespace orv::agent
