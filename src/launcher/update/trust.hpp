#pragma once
// Trust in update documents (the bundle manifest and the extension's release
// metadata). A document may come with a detached minisign signature served at
// its address with ".minisig" appended. Once any key is trusted, a document is
// acted on only when a trusted key signed it, its trusted comment names the
// version the document announces, and it was signed no earlier than the last
// document applied, so an old signed document cannot be served again as new.
// With no key at all the updaters act on unsigned documents, as the vendor's
// unsigned service needs.
#include <chrono>
#include <cstdint>
#include <string>
#include <optional>
#include <string_view>
#include <vector>

#include "common/error.hpp"
#include "common/signature.hpp"
#include "launcher/update/download.hpp"

namespace orv::launcher {

// The program folder's list of trusted keys: minisign .pub files pasted one
// after another, or bare key lines; lines starting with '#' are comments.
inline constexpr std::string_view kUpdateKeysFile = "update-keys.pub";

// Every refusal of a document, recognisable through wrapping with Error::is;
// the message that wraps it says which document and why.
extern const Error errUntrustedDocument;  // "update document not trusted"
// A signed document past its expiry: the update channel may be frozen.
extern const Error errStaleDocument;  // "updates are stale"

// The most of update-keys.pub that is read: a key line is 56 characters.
inline constexpr uint64_t kMaxKeyFileSize = 64 * 1024;

// What a signed document must state about itself once a key is trusted, so
// that a document for another product or system, or one frozen in time, is
// never acted on.
inline constexpr std::string_view kUpdateProduct = "orvane";
struct SignedClaims {
  std::string expires;   // "expires": RFC 3339 UTC, "2027-01-15T00:00:00Z"
  std::string product;   // "product": kUpdateProduct
  std::string platform;  // "platform": platform::kUpdatePlatform
};

// The keys an update document may be signed by.
struct UpdateTrust {
  std::vector<signature::PublicKey> keys;
  // A key source that could not be read (a damaged key file, a malformed
  // built-in key). Signed documents are then required and all refused, so a
  // damaged key file stops updates instead of quietly turning checks off.
  Error keyError;

  bool required() const { return !keys.empty() || static_cast<bool>(keyError); }
};

// The keys built into the release plus those in {programDir}/update-keys.pub
// (a missing file adds none).
UpdateTrust loadUpdateTrust(const std::string& programDir);
// The same from given texts: the built-in keys (key lines separated by white
// space) and a key file's content.
UpdateTrust parseUpdateTrust(std::string_view builtIn, std::string_view keyFile, const std::string& keyFileName);

// What a verified document's trusted comment states.
struct SignedStamp {
  int64_t timestamp = 0;  // seconds since the Unix epoch, when it was signed
  std::string version;
};

// Reads "timestamp:N\tversion:V\tfile:F" (the fields in any order, others
// ignored); both the time stamp and the version must be there.
Result<SignedStamp> parseTrustedComment(std::string_view comment);

// Fetches the signature of the document at `url` (its address with
// ".minisig" appended) and checks `body`, the document's exact bytes, against
// the trusted keys. `what` names the document in the refusal:
// "untrusted <what> <url>: <reason>".
Result<SignedStamp> verifyUpdateDocument(const HttpClient& client, std::string_view what, const std::string& url,
                                         std::string_view body, const UpdateTrust& trust);

// The refusal when the version the document announces is not the one signed.
Error checkSignedVersion(std::string_view what, const std::string& url, const SignedStamp& stamp,
                         std::string_view documentVersion);

// The refusal when a signed document's claims are missing, name another
// product or system, or have expired at `now` (caused by errStaleDocument
// too, so the caller can say that updates are stale).
Error checkSignedClaims(std::string_view what, const std::string& url, const SignedClaims& claims,
                        std::chrono::system_clock::time_point now);

// "2027-01-15T00:00:00Z" (fractions of a second allowed) as a time; none for
// anything else, a time zone other than UTC included.
std::optional<std::chrono::system_clock::time_point> parseUtcTime(std::string_view text);

// The refusal when `stamp` was signed before the last applied document,
// whose time stamp is kept in the file `recordPath`.
Error checkNotReplayed(std::string_view what, const std::string& url, const SignedStamp& stamp,
                       const std::string& recordPath);

// The time stamp of the last applied signed document, 0 when none is kept.
int64_t readSignedRecord(const std::string& recordPath);
// Keeps the time stamp of an applied document: written atomically, so a kill
// leaves either the old record or the new one.
Error writeSignedRecord(const std::string& recordPath, const SignedStamp& stamp);

}  // namespace orv::launcher
