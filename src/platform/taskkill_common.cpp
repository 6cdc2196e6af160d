/*
 * Sorts a failed taskkill run into "nothing to end", which becomes success, or a real failure,
 * whose message keeps the output's own letter case.
 */
#include "platform/taskkill.hpp"

#include <string>

#include "common/text.hpp"

namespace orv::platform {

Error normalizeTaskkillError(const Error& err, std::string_view output, std::string_view imageName) {
  if (!err) return {};
  const std::string_view trimmed = trimSpace(output);
  const std::string text = lowerAscii(trimmed);
  // Nothing to end counts as success: the English and the Chinese wording.
  if (text.find("not found") != std::string::npos ||
      text.find("\xE6\xB2\xA1\xE6\x9C\x89\xE8\xBF\x90\xE8\xA1\x8C\xE7\x9A\x84\xE5\xAE\x9E\xE4\xBE\x8B") !=
          std::string::npos ||
      text.find("\xE6\xB2\xA1\xE6\x9C\x89\xE6\x89\xBE\xE5\x88\xB0\xE8\xBF\x9B\xE7\xA8\x8B") != std::string::npos) {
    return {};
  }
  // The status alone does not decide: the output must also contain the image name, compared
  // without case, or 128 stays an error.
  if (lowerAscii(err.message()).find("exit status 128") != std::string::npos &&
      text.find(lowerAscii(trimSpace(imageName))) != std::string::npos) {
    return {};
  }
  return Error::make(err.message() + ": " + std::string(trimmed));
}

}  // namespace orv::platform
