/*
 * Brings one extension package in a browser profile up to date, either by copying it from a
 * template profile or by an online update. The online path runs from checkAndUpdate through
 * fetchLatestRelease, which turns the metadata body into a release, to downloadAndReplace, which
 * checks the package beside the installed one and moves it over. When keys are required,
 * signature, version and claims are checked during the fetch, and the time stamp is held against a
 * record in the profile before anything is offered. That record is written just before the move,
 * so a declined offer leaves it unchanged.
 */
#include "launcher/update/extension_updater.hpp"

#include <fmt/format.h>

#include "common/json.hpp"
#include "common/text.hpp"
#include "launcher/files.hpp"
#include "launcher/update/version.hpp"
#include "platform/dialog.hpp"
#include "platform/filecopy.hpp"
#include "platform/fs.hpp"
#include "platform/paths.hpp"
#include "platform/unicode.hpp"

namespace orv::launcher {

// Attached as the cause of the version refusal in downloadAndReplace, so callers can recognise it
// although the message also carries both versions.
const Error errExtensionVersionMismatch = Error::make("downloaded extension version mismatch");

const std::string extensionUpdateCaption = "Orvane账号扩展更新";

namespace {

// Template and profile share this layout, so one function names both ends of the copy in
// ensureControlledExtensionPresent.
std::string packagePath(const std::string& profile) {
  return platform::joinPath(platform::joinPath(profile, "extensions"), std::string(controlledExtensionID) + ".xpi");
}

// Envelope first when it is non-blank, else the flat value.
std::string pick(const std::string& envelope, const std::string& flat) {
  // The blank test looks at the trimmed envelope value, and the outer trim cleans whichever was
  // chosen: envelope "  " with flat "1.4 " gives "1.4".
  return std::string(trimSpace(trimSpace(envelope).empty() ? flat : envelope));
}

// Accepts a flat answer, an answer wrapped in "data", or a mix. Each value is picked on its own,
// so a "data" that holds just a version still takes URL and digest from the top level. Empty
// results are not refused here; fetchLatestRelease does that.
Result<extensionReleaseMetadata> decodeRelease(std::string_view body) {
  auto doc = json::parseObject(body, "latest extension metadata");
  if (!doc) return doc.error();
  std::string version, url, sha;
  if (Error e = json::readField(*doc, "version", version)) return e;
  if (Error e = json::readField(*doc, "url", url)) return e;
  if (Error e = json::readField(*doc, "sha256", sha)) return e;
  SignedClaims flatClaims, dataClaims;
  // Runs on the top level and on "data" alike, so the claims follow the same precedence as the
  // other values.
  const auto readClaims = [](const json::Value& obj, SignedClaims& c) {
    for (auto [key, field] : {std::pair{"expires", &c.expires}, std::pair{"product", &c.product},
                              std::pair{"platform", &c.platform}}) {
      if (Error e = json::readField(obj, key, *field)) return e;
    }
    return Error{};
  };
  if (Error e = readClaims(*doc, flatClaims)) return e;
  std::string dataVersion, dataURL, dataSha;
  // A null "data" counts as absent and leaves the flat values in force; any other non-object is an
  // error, not a fallback.
  if (const json::Value* data = json::findMember(*doc, "data"); data != nullptr && !data->is_null()) {
    if (!data->is_object()) {
      return Error::make("json: cannot unmarshal " + std::string(data->type_name()) +
                         " into field \"data\" of type object");
    }
    if (Error e = json::readField(*data, "version", dataVersion)) return e;
    // The address is called "download_url" inside the envelope but "url" at the top level.
    if (Error e = json::readField(*data, "download_url", dataURL)) return e;
    if (Error e = json::readField(*data, "sha256", dataSha)) return e;
    if (Error e = readClaims(*data, dataClaims)) return e;
  }
  extensionReleaseMetadata m;
  m.Claims = {pick(dataClaims.expires, flatClaims.expires), pick(dataClaims.product, flatClaims.product),
              pick(dataClaims.platform, flatClaims.platform)};
  m.Version = pick(dataVersion, version);
  m.URL = pick(dataURL, url);
  // downloadAndReplace compares digests as plain text and the computed one is lower case, so an
  // upper-case announcement must be folded here.
  m.SHA256 = platform::toLowerUnicode(pick(dataSha, sha));
  return m;
}

}  // namespace

std::string extensionLatestURL() {
  return updateURLFromEnv("ORV_ACCOUNT_EXTENSION_LATEST_URL",
                          std::string(extensionMetadataBaseURL) + "/api/browser-extension/latest");
}

// The trust member keeps its default, so a caller that wants signed metadata must set it before
// checkAndUpdate.
extensionUpdater newExtensionUpdater(Logger logger) {
  extensionUpdater u;
  u.client = HttpClient{};
  u.latestURL = extensionLatestURL();
  u.logger = std::move(logger);
  return u;
}

Error ensureControlledExtensionPresent(const std::string& templateProfile, const std::string& profile) {
  const std::string src = packagePath(templateProfile);
  const std::string dst = packagePath(profile);
  // Without a template package there is nothing to offer, and whatever the profile holds stays.
  if (!platform::pathExists(src)) return {};
  // Versions matter only when both packages exist. If either cannot be read the copy is not made,
  // so an unreadable installed package is reported instead of overwritten.
  if (platform::pathExists(dst)) {
    auto srcVersion = readXPIVersion(src);
    if (!srcVersion) return Error::wrap("read bundled extension version", srcVersion.error());
    auto dstVersion = readXPIVersion(dst);
    if (!dstVersion) return Error::wrap("read local extension version", dstVersion.error());
    // An equal or older template copy never undoes an online update.
    if (compareVersionStrings(*srcVersion, *dstVersion) <= 0) return {};
  }
  return platform::copyFile(src, dst);
}

bool needsExtensionUpdate(const std::string& currentVersion, const extensionReleaseMetadata& release) {
  return compareVersionStrings(currentVersion, release.Version) < 0;
}

Error extensionUpdater::checkAndUpdate(const std::string& profile) const {
  const std::string xpiPath = packagePath(profile);
  // What a killed run left of its download.
  if (auto removed = removeDownloadLeftovers(dirName(xpiPath)); removed && *removed > 0 && logger) {
    logLine(logger, fmt::format("removed {} unfinished extension downloads", *removed));
  }
  // An online update only replaces a package that is already there. The clean-up above comes first
  // so that leftovers go even from a profile without one.
  if (!platform::pathExists(xpiPath)) return {};
  auto current = readXPIVersion(xpiPath);
  if (!current) return Error::wrap("read local extension version", current.error());
  auto release = fetchLatestRelease();
  if (!release) return release.error();
  // Comes before the version comparison, so replayed metadata is reported as an error even when
  // its version would not have been offered.
  if (release->Signed) {
    const std::string record = platform::joinPath(profile, kExtensionSignedRecordFile);
    (void)platform::removeAtomicWriteLeftovers(record);
    if (Error e = checkNotReplayed("extension metadata", latestURL, *release->Signed, record)) return e;
  }
  if (!needsExtensionUpdate(*current, *release)) return {};
  // A refusal is not remembered: the next start asks again.
  const bool yes =
      ops.prompt ? ops.prompt(*current, release->Version) : promptForExtensionUpdate(*current, release->Version);
  if (!yes) return {};
  return downloadAndReplace(xpiPath, *release);
}

Result<extensionReleaseMetadata> extensionUpdater::fetchLatestRelease() const {
  const HttpClient c = client.value_or(HttpClient{});
  // A signature covers every byte, so signed metadata is read whole.
  auto resp = trust.required() ? c.getBody(latestURL) : c.getDocument(latestURL);
  if (!resp) return Error::wrap("fetch latest extension metadata", resp.error());
  // Tested before bodyError, so an error answer is reported by its status even if its body also
  // broke off.
  if (resp->status != 200) {
    return Error::make("fetch latest extension metadata: unexpected status " + resp->statusText);
  }
  if (resp->bodyError) return Error::wrap("decode latest extension metadata", resp->bodyError);
  std::optional<SignedStamp> stamp;
  if (trust.required()) {
    // Checked before a byte of it is decoded, let alone acted on.
    auto verified = verifyUpdateDocument(c, "extension metadata", latestURL, resp->body, trust);
    if (!verified) return verified.error();
    stamp = *verified;
  }
  auto m = decodeRelease(resp->body);
  if (!m) return Error::wrap("decode latest extension metadata", m.error());
  // All three are needed later: the version decides the offer, the URL is fetched and the digest
  // is compared with the download.
  if (m->Version.empty() || m->URL.empty() || m->SHA256.empty()) {
    return Error::make("latest extension metadata missing required fields");
  }
  // These checks need decoded fields, so they follow decodeRelease, while the signature was
  // checked on the raw bytes before it.
  if (stamp) {
    if (Error e = checkSignedVersion("extension metadata", latestURL, *stamp, m->Version)) return e;
    const auto now = ops.now ? ops.now() : std::chrono::system_clock::now();
    if (Error e = checkSignedClaims("extension metadata", latestURL, m->Claims, now)) return e;
    // Set last, so a filled Signed means that the version and claim checks passed too;
    // checkAndUpdate and downloadAndReplace use it to decide whether the record applies.
    m->Signed = std::move(stamp);
  }
  return m;
}

Error extensionUpdater::downloadAndReplace(const std::string& xpiPath, const extensionReleaseMetadata& release) const {
  const HttpClient c = client.value_or(HttpClient{});
  // Downloads into the folder of the installed package, which lets the final step be a move and
  // not a copy across disks. The infix in the name is what removeDownloadLeftovers looks for on
  // the next start.
  auto dl = downloadToTemp(c, release.URL, dirName(xpiPath),
                           std::string(controlledExtensionID) + ".xpi" + std::string(kDownloadInfix) + "*",
                           kMaxExtensionPackageSize);
  // These returns need no clean-up, since downloadToTemp hands over a file only with the step
  // done.
  switch (dl.step) {
    case DownloadStep::request: return Error::wrap("download extension update", dl.err);
    case DownloadStep::status:
      return Error::make("download extension update: unexpected status " + dl.statusText);
    case DownloadStep::createTemp: return Error::wrap("create extension temp file", dl.err);
    case DownloadStep::write: return Error::wrap("write extension temp file", dl.err);
    case DownloadStep::close: return Error::wrap("close extension temp file", dl.err);
    case DownloadStep::done: break;
  }
  // From here the temporary file goes on every way out but the move.
  auto fail = [&](Error e) {
    removeQuietly(dl.tmpPath);
    return e;
  };
  if (dl.sha256 != release.SHA256) {
    return fail(Error::withCause(
        fmt::format("{}: expected {} got {}", errSHA256Mismatch.message(), release.SHA256, dl.sha256),
        errSHA256Mismatch));
  }
  // Opened as a package only once the digest matched, so the version is read from exactly the
  // announced bytes.
  auto got = readXPIVersion(dl.tmpPath);
  if (!got) return fail(Error::wrap("validate downloaded xpi", got.error()));
  // The package must carry exactly the announced text: 1.2 is not 1.2.0 here.
  if (*got != release.Version) {
    return fail(Error::withCause(
        fmt::format("{}: expected {} got {}", errExtensionVersionMismatch.message(), release.Version, *got),
        errExtensionVersionMismatch));
  }
  if (release.Signed) {
    // Kept before the package moves: killed in between, the next start takes
    // the same metadata again, never an older one.
    const std::string record = platform::joinPath(dirName(dirName(xpiPath)), kExtensionSignedRecordFile);
    // Two dirName calls lead from {profile}/extensions/<id>.xpi back to the profile. If the record
    // cannot be written, the package is not installed.
    if (Error e = writeSignedRecord(record, *release.Signed)) return fail(Error::wrap("record signed metadata", e));
  }
  // Should the move fail, the record already holds this time stamp. checkNotReplayed accepts an
  // equal one, so the next start can try again.
  if (Error e = replaceFileAtomically(dl.tmpPath, xpiPath)) return fail(Error::wrap("replace local extension", e));
  if (logger) logLine(logger, "updated controlled extension to version " + release.Version);
  if (ops.notify) ops.notify(release.Version);
  return {};
}

std::string extensionUpdatePromptMessage(const std::string& currentVersion, const std::string& latestVersion) {
  return fmt::format("检测到账号扩展有新版本。\n当前版本：{}\n最新版本：{}\n\n是否现在更新？", currentVersion,
                     latestVersion);
}

std::string extensionUpdateSuccessMessage(const std::string& updatedVersion) {
  return fmt::format("Orvane账号扩展已更新到版本 {}。\n\n需要重启浏览器后新版本才会生效。", updatedVersion);
}

bool promptForExtensionUpdate(const std::string& currentVersion, const std::string& latestVersion) {
  return platform::askYesNo(extensionUpdateCaption, extensionUpdatePromptMessage(currentVersion, latestVersion));
}

void notifyExtensionUpdateSuccess(const std::string& updatedVersion) {
  platform::showNotice(extensionUpdateCaption, extensionUpdateSuccessMessage(updatedVersion));
}

Error replaceFileAtomically(const std::string& src, const std::string& dst) {
  // Paths with a NUL in them cannot be passed to the OS whole.
  if (src.find('\0') != std::string::npos || dst.find('\0') != std::string::npos) {
    return Error::make("invalid argument");
  }
  // The platform:: qualifier matters: without it this function would call itself.
  return platform::replaceFileAtomically(src, dst);
}

}  // namespace orv::launcher
