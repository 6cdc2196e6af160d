/*
 * Checks key generation, signing, parsing and verification of signatures in minisign's format.
 * sign produces text, parseSignature takes it apart, and verify judges it against a document and a
 * list of public keys; an empty Error means accepted, so EXPECT_FALSE on verify is the good
 * outcome. The tests change one part at a time and check which sentinel error comes back. The
 * fixture at the end exchanges key and signature files with the orv-sign program and, where it is
 * installed, with minisign.
 */
#include "common/signature.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "platform/fs.hpp"
#include "testkit.hpp"

namespace orv::signature {
namespace {

// The version in this document is also what orv-sign has to put into its trusted comment.
const std::string kDocument = R"({"version":"1.4.0","files":[{"name":"orv-agent","sha256":"00"}]})";

std::string replaceLine(const std::string& text, size_t index, const std::string& line) {
  std::vector<std::string> lines;
  size_t start = 0;
  while (start < text.size()) {
    const size_t nl = text.find('\n', start);
    lines.push_back(text.substr(start, nl - start));
    if (nl == std::string::npos) break;
    start = nl + 1;
  }
  lines.at(index) = line;
  std::string out;
  for (const auto& l : lines) out += l + "\n";
  return out;
}

TEST(Signature, SignedDocumentVerifiesAndEveryChangeIsRefused) {
  const KeyPair pair = generateKeyPair();
  const KeyPair stranger = generateKeyPair();
  auto text = sign(pair.secretKey, kDocument, "timestamp:1765900000\tversion:1.4.0");
  ASSERT_TRUE(text.ok()) << text.error().message();
  auto sig = parseSignature(*text);
  ASSERT_TRUE(sig.ok()) << sig.error().message();
  EXPECT_TRUE(sig->prehashed);
  EXPECT_EQ(sig->trustedComment, "timestamp:1765900000\tversion:1.4.0");
  // The unrelated key stands first, so verify must go on to the key that matches the signature's
  // id.
  EXPECT_FALSE(verify(*sig, kDocument, {stranger.publicKey, pair.publicKey})) << "a trusted key among several";

  // The two errors differ in what was found: errBadSignature means a listed key has the
  // signature's id but the check failed, errUnknownKey that no listed key has that id.
  Error e = verify(*sig, kDocument + " ", {pair.publicKey});
  EXPECT_TRUE(e.is(errBadSignature())) << e.message();
  e = verify(*sig, kDocument, {stranger.publicKey});
  EXPECT_TRUE(e.is(errUnknownKey())) << e.message();
  e = verify(*sig, kDocument, {});
  EXPECT_TRUE(e.is(errUnknownKey())) << e.message();

  // A newer version put into an old signature's trusted comment.
  auto replayed = parseSignature(replaceLine(*text, 2, "trusted comment: timestamp:1765900000\tversion:9.9.9"));
  ASSERT_TRUE(replayed.ok());
  // The document and its signature are unchanged here; it is the global signature over the trusted
  // comment that no longer fits.
  e = verify(*replayed, kDocument, {pair.publicKey});
  EXPECT_TRUE(e.is(errBadSignature())) << e.message();

  // Another key's signature under this key's id.
  auto forged = sign(SecretKey{pair.secretKey.id, stranger.secretKey.key}, kDocument, "timestamp:1");
  ASSERT_TRUE(forged.ok());
  // The id leads to a listed key, yet the bytes were made with the stranger's secret key. An id
  // selects a key and proves nothing by itself.
  e = verify(*parseSignature(*forged), kDocument, {pair.publicKey});
  EXPECT_TRUE(e.is(errBadSignature())) << e.message();

  // A line break in the trusted comment would add a line to the four-line format, so signing
  // refuses it.
  EXPECT_FALSE(sign(pair.secretKey, kDocument, "two\nlines").ok());
}

TEST(Signature, KeyFilesReadBackAsWritten) {
  const KeyPair pair = generateKeyPair();
  auto pub = parsePublicKey(formatPublicKey(pair.publicKey));
  ASSERT_TRUE(pub.ok()) << pub.error().message();
  EXPECT_EQ(pub->id, pair.publicKey.id);
  EXPECT_EQ(pub->key, pair.publicKey.key);
  auto sec = parseSecretKey(formatSecretKey(pair.secretKey));
  ASSERT_TRUE(sec.ok()) << sec.error().message();
  EXPECT_EQ(sec->key, pair.secretKey.key);

  // A damaged secret key is noticed by its checksum, not used to sign.
  std::string damaged = formatSecretKey(pair.secretKey);
  const size_t line2 = damaged.find('\n') + 1;
  // Swapping in another letter of the base64 alphabet keeps the line decodable. Character 120
  // begins the group for byte 90, so the decoded key data differs while its length stays the same.
  damaged[line2 + 120] = damaged[line2 + 120] == 'A' ? 'B' : 'A';
  auto bad = parseSecretKey(damaged);
  ASSERT_FALSE(bad.ok());
  EXPECT_TRUE(bad.error().is(errMalformed())) << bad.error().message();
}

TEST(Signature, KeyListTakesCommentsAndRefusesADamagedLine) {
  const KeyPair a = generateKeyPair();
  const KeyPair b = generateKeyPair();
  const std::string list = "# release keys\n\n" + formatPublicKey(a.publicKey) + "\r\n" + formatPublicKey(b.publicKey);
  auto keys = parsePublicKeys(list);
  ASSERT_TRUE(keys.ok()) << keys.error().message();
  ASSERT_EQ(keys->size(), 2u);
  EXPECT_EQ((*keys)[1].key, b.publicKey.key);

  auto damaged = parsePublicKeys(list + "RWQ-not-a-key\n");
  ASSERT_FALSE(damaged.ok());
  // The count covers comments and blanks: the heading and the empty line are 1 and 2, the first
  // key takes 3 and 4, the lone carriage return is 5, the second key takes 6 and 7, and the
  // damaged line is 8.
  EXPECT_NE(damaged.error().message().find("line 8"), std::string::npos) << damaged.error().message();
  auto empty = parsePublicKeys("# no keys yet\n");
  ASSERT_TRUE(empty.ok());
  EXPECT_TRUE(empty->empty());
}

TEST(Signature, MalformedSignaturesAreRefused) {
  const KeyPair pair = generateKeyPair();
  const std::string good = *sign(pair.secretKey, kDocument, "timestamp:1");
  // The text between the first and the second newline, without either of them: the base64
  // signature line.
  const std::string sigLine = good.substr(good.find('\n') + 1, good.find('\n', good.find('\n') + 1) - good.find('\n') - 1);
  struct Case {
    const char* name;
    std::string text;
  };
  // Each entry damages one part of a good signature. For "three lines" the cut falls behind the
  // newline that precedes the last line, and "signature too short" drops one whole base64 group,
  // so that the rest still decodes.
  const std::vector<Case> cases = {
      {"empty", ""},
      {"three lines", replaceLine(good, 3, "") .substr(0, good.rfind('\n', good.size() - 2) + 1)},
      {"no untrusted label", replaceLine(good, 0, "comment: x")},
      {"no trusted label", replaceLine(good, 2, "timestamp:1")},
      {"signature not base64", replaceLine(good, 1, "!!!!")},
      {"signature too short", replaceLine(good, 1, sigLine.substr(0, sigLine.size() - 4))},
      {"unknown algorithm", replaceLine(good, 1, "WH" + sigLine.substr(2))},
      {"global signature short", replaceLine(good, 3, "AAAA")},
      {"trusted comment too long", replaceLine(good, 2, "trusted comment: " + std::string(2000, 'x'))},
  };
  for (const auto& c : cases) {
    auto sig = parseSignature(c.text);
    ASSERT_FALSE(sig.ok()) << c.name;
    EXPECT_TRUE(sig.error().is(errMalformed())) << c.name << ": " << sig.error().message();
  }
}

// The standard tool and ours read each other's keys and signatures (where
// the standard tool is installed: not on Windows).
class MinisignTool : public ::testing::Test {
 protected:
  // Asks for minisign's version before each test; a failed run is taken to mean that the tool is
  // not there.
  void SetUp() override { haveMinisign = run({"-v"}); }
  bool haveMinisign = false;
  static bool run(const std::vector<std::string>& args, const std::string& program = "minisign") {
    return testkit::runTool(program, args);
  }
  // An unreadable file comes back as empty text, which parseSignature refuses as malformed, so a
  // missing signature file still fails the test.
  static std::string read(const std::string& path) {
    auto text = platform::readFile(path);
    return text.ok() ? *text : std::string();
  }
  static void write(const std::string& path, const std::string& text) {
    // A failed ASSERT leaves this helper but not the calling test, which goes on with the failure
    // recorded.
    ASSERT_FALSE(platform::writeFile(path, text, 0644));
  }
  testkit::TempDir dir;
};

TEST_F(MinisignTool, SignaturesAndKeysAreInterchangeable) {
  if (!haveMinisign) GTEST_SKIP() << "minisign is not installed";
  const std::string pub = dir.str("minisign.pub");
  const std::string sec = dir.str("minisign.key");
  const std::string doc = dir.str("manifest.json");
  write(doc, kDocument);
  // With -W minisign stores the secret key without a password, so it does not prompt and
  // parseSecretKey can read the file below.
  ASSERT_TRUE(run({"-G", "-W", "-p", pub, "-s", sec}));
  auto keys = parsePublicKeys(read(pub));
  ASSERT_TRUE(keys.ok()) << keys.error().message();

  for (const bool legacy : {false, true}) {
    std::vector<std::string> args = {"-S", "-s", sec, "-m", doc, "-t", "timestamp:5\tversion:1.4.0"};
    // With -l minisign signs the document itself instead of its hash; verify has to accept both
    // kinds and tell them apart by prehashed.
    if (legacy) args.push_back("-l");
    ASSERT_TRUE(run(args));
    auto sig = parseSignature(read(doc + ".minisig"));
    ASSERT_TRUE(sig.ok()) << sig.error().message();
    EXPECT_EQ(sig->prehashed, !legacy);
    EXPECT_EQ(sig->trustedComment, "timestamp:5\tversion:1.4.0");
    EXPECT_FALSE(verify(*sig, kDocument, *keys)) << (legacy ? "legacy" : "prehashed");
    EXPECT_TRUE(verify(*sig, kDocument + "\n", *keys).is(errBadSignature()));
  }

  // minisign's unencrypted secret key signs here, and minisign checks it.
  auto key = parseSecretKey(read(sec));
  ASSERT_TRUE(key.ok()) << key.error().message();
  // Overwrites the legacy signature that the last round of the loop left, so the check below is of
  // our own signature.
  write(doc + ".minisig", *sign(*key, kDocument, "timestamp:6"));
  EXPECT_TRUE(run({"-V", "-p", pub, "-m", doc}));
  write(doc, kDocument + " ");
  EXPECT_FALSE(run({"-V", "-p", pub, "-m", doc})) << "minisign accepted a changed document";

  // Keys made here are minisign's too.
  const KeyPair pair = generateKeyPair();
  write(dir.str("own.pub"), formatPublicKey(pair.publicKey));
  write(dir.str("own.key"), formatSecretKey(pair.secretKey));
  ASSERT_TRUE(run({"-S", "-s", dir.str("own.key"), "-m", doc}));
  auto sig = parseSignature(read(doc + ".minisig"));
  ASSERT_TRUE(sig.ok());
  // The document on disk has had a blank added since the check above, and this signature was made
  // over that text.
  EXPECT_FALSE(verify(*sig, kDocument + " ", {pair.publicKey}));
}

// The release side: orv-sign's keys and signatures, checked by itself and by
// minisign; a changed document or another key is refused by both.
TEST_F(MinisignTool, OrvSignMakesKeysSignsAndVerifies) {
  const std::string orvSign = testkit::testProgram("orv-sign");
  const std::string pub = dir.str("release.pub");
  const std::string sec = dir.str("release.key");
  const std::string doc = dir.str("bin-manifest.json");
  write(doc, kDocument);
  ASSERT_TRUE(run({"keygen", pub, sec}, orvSign));
  // The second secret key path is new; the existing public key file alone has to be enough for a
  // refusal.
  EXPECT_FALSE(run({"keygen", pub, dir.str("other.key")}, orvSign)) << "an existing key file was replaced";
  ASSERT_TRUE(run({"sign", sec, doc}, orvSign));
  auto sig = parseSignature(read(doc + ".minisig"));
  ASSERT_TRUE(sig.ok()) << sig.error().message();
  // orv-sign takes the version from the document's JSON and adds the file's name without its
  // folder. Both lie in the trusted comment, which the signature protects.
  EXPECT_NE(sig->trustedComment.find("\tversion:1.4.0\tfile:bin-manifest.json"), std::string::npos)
      << sig->trustedComment;
  EXPECT_EQ(sig->trustedComment.rfind("timestamp:", 0), 0u) << sig->trustedComment;
  EXPECT_TRUE(run({"verify", pub, doc}, orvSign));
  if (haveMinisign) {
    EXPECT_TRUE(run({"-V", "-p", pub, "-m", doc}));
  }

  ASSERT_TRUE(run({"keygen", dir.str("other.pub"), dir.str("other.key")}, orvSign));
  EXPECT_FALSE(run({"verify", dir.str("other.pub"), doc}, orvSign)) << "verified under another key";
  write(doc, kDocument + " ");
  EXPECT_FALSE(run({"verify", pub, doc}, orvSign)) << "verified a changed document";
  if (haveMinisign) {
    EXPECT_FALSE(run({"-V", "-p", pub, "-m", doc}));
  }
}

}  // namespace
}  // namespace orv::signature
