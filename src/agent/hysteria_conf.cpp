/*
 * Turns tunnel parameters into YAML text and writes it to a file. Auth, SNI and Obfs pass through
 * yamlQuote, while the host and the SOCKS5 address are written bare.
 */
#include "agent/hysteria_conf.hpp"

#include <fmt/format.h>

#include "platform/fs.hpp"

namespace orv::agent {

// Works on bytes, so UTF-8 letters pass, as does an empty host. The separators are searched for as
// whole sequences, because their single bytes also occur in ordinary characters.
bool hostIsPlain(std::string_view host) {
  for (const unsigned char c : host) {
    if (c <= 0x20 || c == 0x7F) return false;
  }
  // Unicode line and paragraph separators and NEL end lines in YAML 1.1.
  return host.find("\xE2\x80\xA8") == std::string_view::npos && host.find("\xE2\x80\xA9") == std::string_view::npos &&
         host.find("\xC2\x85") == std::string_view::npos;
}

// A BEL byte becomes \x07 and the pair C2 85 becomes \N, while "é" (C3 A9) is copied unchanged.
// Backslash and quote are escaped too, or they would alter or end the scalar.
std::string yamlQuote(std::string_view s) {
  std::string out = "\"";
  for (size_t i = 0; i < s.size(); ++i) {
    const unsigned char c = static_cast<unsigned char>(s[i]);
    switch (c) {
      case '\\': out += "\\\\"; continue;
      case '"': out += "\\\""; continue;
      case '\n': out += "\\n"; continue;
      case '\r': out += "\\r"; continue;
      case '\t': out += "\\t"; continue;
      default: break;
    }
    if (c < 0x20 || c == 0x7F) {
      out += fmt::format("\\x{:02X}", c);
    } else if (c == 0xC2 && i + 1 < s.size() && static_cast<unsigned char>(s[i + 1]) == 0x85) {
      out += "\\N";
      ++i;
    } else if (c == 0xE2 && i + 2 < s.size() && s[i + 1] == '\x80' && (s[i + 2] == '\xA8' || s[i + 2] == '\xA9')) {
      out += s[i + 2] == '\xA8' ? "\\L" : "\\P";
      // Skips the two remaining bytes of the sequence, which the escape already stands for.
      i += 2;
    } else {
      out.push_back(static_cast<char>(c));
    }
  }
  out += '"';
  return out;
}

// Does not check p.Host itself: a caller has to test it with hostIsPlain first. An empty SNI falls
// back to the host.
std::string renderHysteriaConf(const HysteriaParams& p, const std::string& socksAddr) {
  const std::string& sni = p.SNI.empty() ? p.Host : p.SNI;
  return fmt::format(
      "server: {}:{}\nauth: {}\ntls:\n  sni: {}\n  insecure: {}\nobfs:\n  type: salamander\n  salamander:\n"
      "    password: {}\nsocks5:\n  listen: {}\n",
      p.Host, p.Port, yamlQuote(p.Auth), yamlQuote(sni), p.Insecure ? "true" : "false", yamlQuote(p.Obfs),
      socksAddr);
}

Error writeHysteriaConf(const HysteriaParams& p, const std::string& socksAddr, const std::string& path) {
  // The file holds the order's tunnel secret: owner read and write only.
  return platform::writeFile(path, renderHysteriaConf(p, socksAddr), 0600);
}

}  // namespace orv::agent
