#pragma once
// The values a route handler sees: the request as built from its head and
// body, and the reply it fills in. No I/O here.
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace orv::agent::http {

using Fields = std::vector<std::pair<std::string, std::string>>;

struct Request {
  std::string method;  // as sent, letter case kept
  std::string target;  // path and query as sent
  std::string path;    // percent-decoded path
  Fields headers;
  Fields params;  // decoded query parameters, in order
  std::string body;
  std::string remoteAddr;
  int remotePort = 0;
  // The segments the route's wildcards took, in order, from [0].
  std::vector<std::string> matches;

  bool hasHeader(std::string_view name) const;
  // The first value of `name` (any letter case); absent reads as empty.
  std::string header(std::string_view name) const;
  bool hasParam(std::string_view name) const;
  std::string param(std::string_view name) const;
};

struct Response {
  int status = 200;
  Fields headers;
  std::string body;
  // False for the reply to a HEAD whose GET was not run: no length is sent,
  // as none is known.
  bool lengthKnown = true;

  // Replaces every earlier value of `name`.
  void setHeader(std::string_view name, std::string value);
  std::string header(std::string_view name) const;
  void setContent(std::string content, std::string_view contentType);
};

}  // namespace orv::agent::http
