// orv-sign: the release side of signed updates. Makes a key pair, signs a
// bundle manifest or extension metadata document, and checks a signature,
// in the minisign format (the standard `minisign` tool reads and writes the
// same files).
#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "common/json.hpp"
#include "common/signature.hpp"
#include "common/text.hpp"
#include "platform/env.hpp"
#include "platform/fs.hpp"
#include "platform/paths.hpp"
#include "platform/stdio.hpp"

namespace {

using namespace orv;

constexpr const char* kUsage =
    "usage:\n"
    "  orv-sign keygen PUBLIC-KEY-FILE SECRET-KEY-FILE\n"
    "  orv-sign sign SECRET-KEY-FILE DOCUMENT [VERSION]\n"
    "      writes DOCUMENT.minisig; its trusted comment holds the time, the version\n"
    "      (VERSION, else the document's \"data\".\"version\" or \"version\") and the file name;\n"
    "      a launcher that trusts a key also requires \"product\" (\"orvane\"), \"platform\"\n"
    "      (\"windows\" or \"linux\") and \"expires\" (UTC, \"2027-01-15T00:00:00Z\") in it\n"
    "  orv-sign verify PUBLIC-KEY-FILE DOCUMENT [SIGNATURE-FILE]\n";

// Returns 1 so that callers can report and leave in one statement. A failed operation thus exits
// with 1, while a wrong command line exits with 2.
int fail(const std::string& message) {
  std::fprintf(stderr, "orv-sign: %s\n", message.c_str());
  return 1;
}

// Checks both paths before a key is made, so one existing file is enough to refuse the whole run
// and nothing has been written by then.
int keygen(const std::string& pubPath, const std::string& secPath) {
  for (const std::string& p : {pubPath, secPath}) {
    if (platform::pathExists(p)) return fail(fmt::format("{} exists; not replaced", p));
  }
  const signature::KeyPair pair = signature::generateKeyPair();
  // The secret key is written first: if that fails, no public key is left behind whose secret half
  // was never stored. Mode 0600 keeps the file to its owner, while the public key gets 0644.
  if (Error e = platform::writeFileAtomic(secPath, signature::formatSecretKey(pair.secretKey), 0600)) {
    return fail(e.message());
  }
  if (Error e = platform::writeFileAtomic(pubPath, signature::formatPublicKey(pair.publicKey), 0644)) {
    return fail(e.message());
  }
  std::printf("key %s: public key in %s, secret key in %s (keep it offline)\n",
              signature::keyIdText(pair.publicKey.id).c_str(), pubPath.c_str(), secPath.c_str());
  return 0;
}

// The version the document announces, read as the launcher reads it: the
// extension metadata's envelope ("data" → "version") when it is non-blank,
// else the top-level "version" (the bundle manifest's); else empty.
std::string documentVersion(const std::string& document) {
  auto v = json::parseObject(document, "document");
  // A document that does not parse as a JSON object is no error here. It yields an empty version,
  // so signDocument can sign other kinds of files too.
  if (!v.ok()) return {};
  std::string version;
  (void)json::readField(*v, "version", version);
  if (const json::Value* data = json::findMember(*v, "data"); data != nullptr && data->is_object()) {
    std::string inner;
    (void)json::readField(*data, "version", inner);
    // With "version" at "1.0" and "data"."version" at "2.0" the result is "2.0"; if the inner one
    // is only spaces, "1.0" stands.
    if (!trimSpace(inner).empty()) version = inner;
  }
  return std::string(trimSpace(version));
}

// The members a launcher that trusts a key requires of the signed document
// (at the top, or in the extension metadata's "data"), named when missing.
std::vector<std::string> missingClaims(const std::string& document) {
  std::vector<std::string> missing;
  auto v = json::parseObject(document, "document");
  if (!v.ok()) return missing;
  for (const char* key : {"product", "platform", "expires"}) {
    std::string value;
    (void)json::readField(*v, key, value);
    if (const json::Value* data = json::findMember(*v, "data"); data != nullptr && data->is_object()) {
      std::string inner;
      (void)json::readField(*data, key, inner);
      if (!trimSpace(inner).empty()) value = inner;
    }
    if (trimSpace(value).empty()) missing.emplace_back(key);
  }
  return missing;
}

int signDocument(const std::string& secPath, const std::string& docPath, std::string version) {
  auto secText = platform::readFile(secPath);
  if (!secText.ok()) return fail(secText.error().message());
  auto key = signature::parseSecretKey(*secText);
  if (!key.ok()) return fail(fmt::format("{}: {}", secPath, key.error().message()));
  auto document = platform::readFile(docPath);
  if (!document.ok()) return fail(document.error().message());
  if (version.empty()) version = documentVersion(*document);
  const auto now = std::chrono::duration_cast<std::chrono::seconds>(
                       std::chrono::system_clock::now().time_since_epoch())
                       .count();
  std::string comment = fmt::format("timestamp:{}", now);
  if (!version.empty()) comment += fmt::format("\tversion:{}", version);
  comment += fmt::format("\tfile:{}", platform::fileName(docPath));
  auto sig = signature::sign(*key, *document, comment);
  if (!sig.ok()) return fail(sig.error().message());
  const std::string sigPath = docPath + ".minisig";
  if (Error e = platform::writeFileAtomic(sigPath, *sig, 0644)) return fail(e.message());
  std::printf("signed %s with key %s: %s\n", docPath.c_str(), signature::keyIdText(key->id).c_str(),
              sigPath.c_str());
  for (const std::string& m : missingClaims(*document)) {
    std::fprintf(stderr,
                 "orv-sign: warning: %s has no \"%s\"; a launcher that trusts a key refuses it "
                 "(\"product\": \"orvane\", \"platform\": \"windows\" or \"linux\", "
                 "\"expires\": \"2027-01-15T00:00:00Z\")\n",
                 docPath.c_str(), m.c_str());
  }
  return 0;
}

// Loads the keys, then the signature, then the document, and stops at the first that fails. The
// exit code is 0 only when signature::verify reports no error.
int verifyDocument(const std::string& pubPath, const std::string& docPath, const std::string& sigPath) {
  auto keyText = platform::readFile(pubPath);
  if (!keyText.ok()) return fail(keyText.error().message());
  auto keys = signature::parsePublicKeys(*keyText);
  if (!keys.ok()) return fail(fmt::format("{}: {}", pubPath, keys.error().message()));
  auto sigText = platform::readFile(sigPath);
  if (!sigText.ok()) return fail(sigText.error().message());
  auto sig = signature::parseSignature(*sigText);
  if (!sig.ok()) return fail(fmt::format("{}: {}", sigPath, sig.error().message()));
  auto document = platform::readFile(docPath);
  if (!document.ok()) return fail(document.error().message());
  if (Error e = signature::verify(*sig, *document, *keys)) return fail(fmt::format("{}: {}", docPath, e.message()));
  // The trusted comment is printed only after verification has succeeded, so a rejected
  // signature's comment never reaches the output.
  std::printf("verified %s\ntrusted comment: %s\n", docPath.c_str(), sig->trustedComment.c_str());
  return 0;
}

// args[0] is the program's name and args[1] the command, so n == 4 means two operands and n == 5
// means the optional third is present.
int signMain(const std::vector<std::string>& args) {
  const auto n = args.size();
  if (n >= 2 && (args[1] == "-h" || args[1] == "-help" || args[1] == "--help")) {
    std::fputs(kUsage, stdout);
    return 0;
  }
  if (n == 4 && args[1] == "keygen") return keygen(args[2], args[3]);
  if ((n == 4 || n == 5) && args[1] == "sign") return signDocument(args[2], args[3], n == 5 ? args[4] : "");
  if ((n == 4 || n == 5) && args[1] == "verify") {
    // The default is the name signDocument writes to, so a document and its signature kept side by
    // side need no third operand.
    return verifyDocument(args[2], args[3], n == 5 ? args[4] : args[3] + ".minisig");
  }
  std::fputs(kUsage, stderr);
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  // Comes before signMain because everything that prints to stdout or stderr is called from there.
  orv::platform::setBinaryStdio();
  return signMain(orv::platform::commandLineArguments(argc, argv));
}
