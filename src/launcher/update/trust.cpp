/*
 * Decides whether an update document may be acted on. loadUpdateTrust gathers the keys;
 * verifyUpdateDocument fetches the detached signature, checks it against them and returns the
 * stamp held in its trusted comment. That stamp then feeds checkSignedVersion, which ties it to
 * the version the document announces, and checkNotReplayed, which compares it with the time stamp
 * on disk. writeSignedRecord replaces that time stamp, so it belongs after the replay check and
 * once the document is applied; written earlier, the stamp would be compared with itself.
 */
#include "launcher/update/trust.hpp"

#include <fmt/format.h>

#include <charconv>

#include "common/build_config.hpp"
#include "common/text.hpp"
#include "platform/fs.hpp"
#include "platform/paths.hpp"

namespace orv::launcher {

const Error errUntrustedDocument = Error::make("update document not trusted");

namespace {

Error refuse(std::string_view what, const std::string& url, const std::string& reason) {
  return Error::withCause(fmt::format("untrusted {} {}: {}", what, url, reason), errUntrustedDocument);
}

Result<int64_t> parseSeconds(std::string_view text) {
  int64_t n = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
  // from_chars stops at the first character it can't use, so "12a" is caught by the end check;
  // "-1" parses and is caught by the sign check, and a number past 64 bits sets ec.
  if (text.empty() || ec != std::errc() || end != text.data() + text.size() || n < 0) {
    return Error::make(fmt::format("time stamp \"{}\" is not a number of seconds", text));
  }
  return n;
}

}  // namespace

UpdateTrust parseUpdateTrust(std::string_view builtIn, std::string_view keyFile, const std::string& keyFileName) {
  UpdateTrust trust;
  size_t at = 0;
  while (at < builtIn.size()) {
    const size_t start = builtIn.find_first_not_of(" \t\r\n", at);
    if (start == std::string_view::npos) break;
    // The last key has no white space after it: find_first_of then gives npos, which min turns
    // into the end of the text.
    const size_t end = std::min(builtIn.find_first_of(" \t\r\n", start), builtIn.size());
    auto key = signature::parsePublicKey(builtIn.substr(start, end - start));
    if (!key.ok()) {
      // Parsing goes on after a bad key, but one keyError is enough for verifyUpdateDocument to
      // refuse, whatever good keys were collected. A later error replaces an earlier one.
      trust.keyError = Error::wrap("built-in update key", key.error());
    } else {
      trust.keys.push_back(*key);
    }
    at = end;
  }
  auto listed = signature::parsePublicKeys(keyFile);
  if (!listed.ok()) {
    trust.keyError = Error::wrap(keyFileName, listed.error());
  } else {
    trust.keys.insert(trust.keys.end(), listed->begin(), listed->end());
  }
  return trust;
}

UpdateTrust loadUpdateTrust(const std::string& programDir) {
  const std::string path = platform::joinPath(programDir, kUpdateKeysFile);
  std::string text;
  Error readErr;
  if (platform::pathExists(path)) {
    auto content = platform::readFile(path);
    if (content.ok()) {
      text = std::move(*content);
    } else {
      readErr = Error::wrap(path, content.error());
    }
  }
  UpdateTrust trust = parseUpdateTrust(updateKeysBuiltIn, text, path);
  // Set after parsing, which builds a fresh UpdateTrust and saw only an empty text. Without this
  // an unreadable key file would pass for a missing one.
  if (readErr) trust.keyError = readErr;
  return trust;
}

Result<SignedStamp> parseTrustedComment(std::string_view comment) {
  SignedStamp stamp;
  bool haveTime = false;
  bool haveVersion = false;
  size_t at = 0;
  // For "timestamp:5\tversion:1.2" (23 characters) the first field ends at 11 and the next starts
  // at 12; that one ends at 23, so at becomes 24 and the loop stops.
  while (at <= comment.size()) {
    const size_t end = std::min(comment.find('\t', at), comment.size());
    const std::string_view field = comment.substr(at, end - at);
    if (field.starts_with("timestamp:")) {
      auto n = parseSeconds(field.substr(10));
      if (!n.ok()) return n.error();
      stamp.timestamp = *n;
      haveTime = true;
    } else if (field.starts_with("version:")) {
      stamp.version = std::string(trimSpace(field.substr(8)));
      // A repeated field overrides the earlier one, so a later empty version makes the comment
      // fail even after a good one.
      haveVersion = !stamp.version.empty();
    }
    at = end + 1;
  }
  if (!haveTime) return Error::make("trusted comment has no time stamp");
  if (!haveVersion) return Error::make("trusted comment names no version");
  return stamp;
}

Result<SignedStamp> verifyUpdateDocument(const HttpClient& client, std::string_view what, const std::string& url,
                                         std::string_view body, const UpdateTrust& trust) {
  // Checked before any request is made: with a damaged key source no signature could change the
  // outcome.
  if (trust.keyError) return refuse(what, url, "the trusted keys cannot be read: " + trust.keyError.message());
  const std::string sigURL = url + ".minisig";
  auto resp = client.getBody(sigURL);
  if (!resp.ok()) return refuse(what, url, "signature missing: " + resp.error().message());
  if (resp->status != 200) return refuse(what, url, fmt::format("signature missing: {} answered {}", sigURL, resp->statusText));
  if (resp->bodyError) return refuse(what, url, "signature missing: " + resp->bodyError.message());
  auto sig = signature::parseSignature(resp->body);
  if (!sig.ok()) return refuse(what, url, "malformed signature: " + sig.error().message());
  if (Error e = signature::verify(*sig, body, trust.keys)) {
    if (e.is(signature::errUnknownKey())) return refuse(what, url, "unknown key: " + e.message());
    return refuse(what, url, "bad signature: " + e.message());
  }
  // Read only once the signature has passed, so a refused document never yields a stamp.
  auto stamp = parseTrustedComment(sig->trustedComment);
  if (!stamp.ok()) return refuse(what, url, "trusted comment not matching: " + stamp.error().message());
  return stamp;
}

Error checkSignedVersion(std::string_view what, const std::string& url, const SignedStamp& stamp,
                         std::string_view documentVersion) {
  const std::string_view version = trimSpace(documentVersion);
  // Compared as text, not with compareVersionStrings: "1.2" and "1.2.0" are refused as different
  // here although they rank as equal there.
  if (version == stamp.version) return {};
  return refuse(what, url,
                fmt::format("trusted comment not matching: signed for version {}, the document says {}", stamp.version,
                            std::string(version)));
}

int64_t readSignedRecord(const std::string& recordPath) {
  auto content = platform::readFile(recordPath);
  // Stamps are never negative, so 0 lets the first signed document through checkNotReplayed.
  if (!content.ok()) return 0;
  auto n = parseSeconds(trimSpace(*content));
  return n.ok() ? *n : 0;
}

Error writeSignedRecord(const std::string& recordPath, const SignedStamp& stamp) {
  return platform::writeFileAtomic(recordPath, std::to_string(stamp.timestamp), 0644);
}

Error checkNotReplayed(std::string_view what, const std::string& url, const SignedStamp& stamp,
                       const std::string& recordPath) {
  const int64_t last = readSignedRecord(recordPath);
  // An equal time stamp passes, so the document applied last can be offered again: with 1000
  // recorded, 1000 is accepted and 999 refused.
  if (stamp.timestamp >= last) return {};
  return refuse(what, url,
                fmt::format("replayed: signed at {}, before the last applied update (signed at {})", stamp.timestamp,
                            last));
}

}  // namespace orv::launcher
