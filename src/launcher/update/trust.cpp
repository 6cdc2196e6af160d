/*
 * Decides whether an update document may be acted on. loadUpdateTrust collects the public keys,
 * and verifyUpdateDocument fetches the separate signature file, checks it against the raw body and
 * returns the stamp from its trusted comment. Once the caller has decoded the body,
 * checkSignedVersion, checkSignedClaims and checkNotReplayed hold it against that stamp, this
 * product and platform, the clock and the last recorded time stamp. A caller that applies the
 * update stores the new stamp with writeSignedRecord.
 */
#include "launcher/update/trust.hpp"

#include <fmt/format.h>

#include <charconv>

#include "common/build_config.hpp"
#include "common/text.hpp"
#include "platform/env.hpp"
#include "platform/fs.hpp"
#include "platform/paths.hpp"

namespace orv::launcher {

// The common cause of the refusals here, so a caller can test for this one error whatever the
// message says.
const Error errUntrustedDocument = Error::make("update document not trusted");
// A refusal too: is(errUntrustedDocument) holds for it.
const Error errStaleDocument = Error::withCause("updates are stale", errUntrustedDocument);

namespace {

Error refuse(std::string_view what, const std::string& url, const std::string& reason) {
  return Error::withCause(fmt::format("untrusted {} {}: {}", what, url, reason), errUntrustedDocument);
}

// Takes the text only if all of it is one non-negative number. from_chars stops at the first
// character that does not fit, so "12x" fails the end test, and a value too large for 64 bits
// fails through ec. White space is not skipped: callers trim first where they allow it.
Result<int64_t> parseSeconds(std::string_view text) {
  int64_t n = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
  if (text.empty() || ec != std::errc() || end != text.data() + text.size() || n < 0) {
    return Error::make(fmt::format("time stamp \"{}\" is not a number of seconds", text));
  }
  return n;
}

}  // namespace

// One bad key does not stop the parsing, but it sets keyError, which makes verifyUpdateDocument
// refuse every document. Only the last error is kept, so one from the key file replaces one from
// the built-in list.
UpdateTrust parseUpdateTrust(std::string_view builtIn, std::string_view keyFile, const std::string& keyFileName) {
  UpdateTrust trust;
  size_t at = 0;
  while (at < builtIn.size()) {
    const size_t start = builtIn.find_first_not_of(" \t\r\n", at);
    if (start == std::string_view::npos) break;
    // npos is the largest size_t, so min turns "no more white space" into the end of the text and
    // the last key needs no separator after it.
    const size_t end = std::min(builtIn.find_first_of(" \t\r\n", start), builtIn.size());
    auto key = signature::parsePublicKey(builtIn.substr(start, end - start));
    if (!key.ok()) {
      trust.keyError = Error::wrap("built-in update key", key.error());
    } else {
      trust.keys.push_back(*key);
    }
    at = end;
  }
  // The file's keys are added all together or, when its parsing fails, not at all.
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
  // A key file that is there (a broken link included) promises checks: one
  // that cannot be read, or holds no key, stops updates instead of turning
  // the checks off. Only a bounded regular file is read, so a pipe or a
  // huge file cannot hold the start.
  if (platform::pathMissing(path)) return parseUpdateTrust(updateKeysBuiltIn, "", path);
  auto content = platform::readRegularFile(path, kMaxKeyFileSize);
  if (!content.ok()) {
    UpdateTrust trust = parseUpdateTrust(updateKeysBuiltIn, "", path);
    // Set after parsing, so the read error is the one reported even if a built-in key was bad too.
    trust.keyError = Error::wrap(path, content.error());
    return trust;
  }
  UpdateTrust trust = parseUpdateTrust(updateKeysBuiltIn, *content, path);
  // Parsed a second time because the merged list cannot show whether its keys came from the file
  // or were built in.
  if (auto listed = signature::parsePublicKeys(*content); listed.ok() && listed->empty()) {
    trust.keyError = Error::make(path + ": holds no key");
  }
  return trust;
}

// Reads tab-separated fields and skips those it does not know:
// "timestamp:1700000000\tfile:a\tversion:1.4" gives 1700000000 and "1.4". Both known fields are
// required, and a repeated one replaces the earlier value.
Result<SignedStamp> parseTrustedComment(std::string_view comment) {
  SignedStamp stamp;
  bool haveTime = false;
  bool haveVersion = false;
  size_t at = 0;
  // When the last field ends at the end of the text, at becomes size + 1 and the loop stops before
  // substr could throw. Equality is still allowed, which just yields an empty field.
  while (at <= comment.size()) {
    const size_t end = std::min(comment.find('\t', at), comment.size());
    const std::string_view field = comment.substr(at, end - at);
    if (field.starts_with("timestamp:")) {
      // 10 is the length of "timestamp:". The rest is not trimmed, so a space after the colon is
      // an error.
      auto n = parseSeconds(field.substr(10));
      if (!n.ok()) return n.error();
      stamp.timestamp = *n;
      haveTime = true;
    } else if (field.starts_with("version:")) {
      stamp.version = std::string(trimSpace(field.substr(8)));
      // A later blank "version:" field clears the flag again, so the comment is then refused.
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
  // Comes before any request: with a key source in doubt, even a signature by a good key is not
  // accepted.
  if (trust.keyError) return refuse(what, url, "the trusted keys cannot be read: " + trust.keyError.message());
  const std::string sigURL = url + ".minisig";
  // getBody and not getDocument, because a signature is not JSON and must arrive whole.
  auto resp = client.getBody(sigURL);
  if (!resp.ok()) return refuse(what, url, "signature missing: " + resp.error().message());
  if (resp->status != 200) return refuse(what, url, fmt::format("signature missing: {} answered {}", sigURL, resp->statusText));
  if (resp->bodyError) return refuse(what, url, "signature missing: " + resp->bodyError.message());
  auto sig = signature::parseSignature(resp->body);
  if (!sig.ok()) return refuse(what, url, "malformed signature: " + sig.error().message());
  // body must be the bytes as received; decoding and writing the document again would change them
  // and break the match.
  if (Error e = signature::verify(*sig, body, trust.keys)) {
    if (e.is(signature::errUnknownKey())) return refuse(what, url, "unknown key: " + e.message());
    return refuse(what, url, "bad signature: " + e.message());
  }
  // Read only after verify succeeded, so no field of the comment is used from a signature that
  // failed.
  auto stamp = parseTrustedComment(sig->trustedComment);
  if (!stamp.ok()) return refuse(what, url, "trusted comment not matching: " + stamp.error().message());
  return stamp;
}

Error checkSignedVersion(std::string_view what, const std::string& url, const SignedStamp& stamp,
                         std::string_view documentVersion) {
  const std::string_view version = trimSpace(documentVersion);
  // Compared as text, not as version numbers: a stamp for "1.2" does not match a document that
  // says "1.2.0".
  if (version == stamp.version) return {};
  return refuse(what, url,
                fmt::format("trusted comment not matching: signed for version {}, the document says {}", stamp.version,
                            std::string(version)));
}

// Works on fixed positions: in "2027-01-15T00:00:00Z" the year starts at 0, the hour at 11, and
// the "Z" is at 19. Offsets such as "+08:00" give nullopt, as does white space, so callers trim
// first.
std::optional<std::chrono::system_clock::time_point> parseUtcTime(std::string_view text) {
  // YYYY-MM-DDTHH:MM:SS[.fraction]Z
  const auto digits = [&](size_t at, size_t n, int& out) {
    if (at + n > text.size()) return false;
    out = 0;
    for (size_t i = at; i < at + n; ++i) {
      if (text[i] < '0' || text[i] > '9') return false;
      out = out * 10 + (text[i] - '0');
    }
    return true;
  };
  int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0;
  // The length test must stay ahead of text[4]; digits checks its own bounds, so it may run before
  // it. At least 20 characters also makes text[19] below valid.
  if (!digits(0, 4, year) || text.size() < 20 || text[4] != '-' || !digits(5, 2, month) || text[7] != '-' ||
      !digits(8, 2, day) || (text[10] != 'T' && text[10] != 't') || !digits(11, 2, hour) || text[13] != ':' ||
      !digits(14, 2, minute) || text[16] != ':' || !digits(17, 2, second)) {
    return std::nullopt;
  }
  size_t at = 19;
  // A fraction needs at least one digit and is then dropped, so 10:00:00.9 counts as 10:00:00.
  if (text[at] == '.') {
    ++at;
    const size_t start = at;
    while (at < text.size() && text[at] >= '0' && text[at] <= '9') ++at;
    if (at == start) return std::nullopt;
  }
  if (at + 1 != text.size() || (text[at] != 'Z' && text[at] != 'z')) return std::nullopt;
  const std::chrono::year_month_day date{std::chrono::year(year), std::chrono::month(static_cast<unsigned>(month)),
                                         std::chrono::day(static_cast<unsigned>(day))};
  // date.ok() refuses days such as 30 February. Second 60 is let through for leap seconds and
  // rolls over: 23:59:60 becomes 00:00:00 of the next day.
  if (!date.ok() || hour > 23 || minute > 59 || second > 60) return std::nullopt;
  return std::chrono::sys_days(date) + std::chrono::hours(hour) + std::chrono::minutes(minute) +
         std::chrono::seconds(second);
}

// All three claims are mandatory, and the first one that fails decides the message.
Error checkSignedClaims(std::string_view what, const std::string& url, const SignedClaims& claims,
                        std::chrono::system_clock::time_point now) {
  const std::string_view product = trimSpace(claims.product);
  const std::string_view system = trimSpace(claims.platform);
  const std::string_view expires = trimSpace(claims.expires);
  if (product.empty()) return refuse(what, url, "missing member: the signed document names no \"product\"");
  if (product != kUpdateProduct) {
    return refuse(what, url, fmt::format("wrong product: signed for \"{}\", this is \"{}\"", product, kUpdateProduct));
  }
  if (system.empty()) return refuse(what, url, "missing member: the signed document names no \"platform\"");
  if (system != platform::kUpdatePlatform) {
    return refuse(what, url,
                  fmt::format("wrong platform: signed for \"{}\", this is \"{}\"", system, platform::kUpdatePlatform));
  }
  if (expires.empty()) return refuse(what, url, "missing member: the signed document has no \"expires\"");
  const auto until = parseUtcTime(expires);
  if (!until) return refuse(what, url, fmt::format("malformed expiry \"{}\" (want UTC, 2027-01-15T00:00:00Z)", expires));
  // The expiry moment itself already counts as expired. This error is built without refuse because
  // its cause is errStaleDocument, which lets callers tell expiry from other refusals.
  if (now >= *until) {
    return Error::withCause(fmt::format("untrusted {} {}: expired at {}: updates are stale", what, url, expires),
                            errStaleDocument);
  }
  return {};
}

// A record that is absent or does not parse reads as 0. Time stamps are never negative, so the
// first signed update passes checkNotReplayed.
int64_t readSignedRecord(const std::string& recordPath) {
  auto content = platform::readFile(recordPath);
  if (!content.ok()) return 0;
  auto n = parseSeconds(trimSpace(*content));
  return n.ok() ? *n : 0;
}

// Stores the time stamp alone, as decimal text that readSignedRecord can parse back.
Error writeSignedRecord(const std::string& recordPath, const SignedStamp& stamp) {
  return platform::writeFileAtomic(recordPath, std::to_string(stamp.timestamp), 0644);
}

Error checkNotReplayed(std::string_view what, const std::string& url, const SignedStamp& stamp,
                       const std::string& recordPath) {
  const int64_t last = readSignedRecord(recordPath);
  // Equal passes on purpose: after an update signed at 100, the same metadata is fetched again at
  // the next start and must be accepted, while one signed at 99 is refused.
  if (stamp.timestamp >= last) return {};
  return refuse(what, url,
                fmt::format("replayed: signed at {}, before the last applied update (signed at {})", stamp.timestamp,
                            last));
}

}  // namespace orv::launcher
