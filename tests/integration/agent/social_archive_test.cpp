// An environment as one archive over real HTTP: out of a closed environment
// with its profile and without its caches and locks, back in under a new id
// and ports; hostile archives refused with nothing written.
#include <gmock/gmock.h>
#include <zip.h>

#include <fmt/format.h>

#include <functional>
#include <set>

#include "agent/social/archive.hpp"
#include "platform/crypto.hpp"
#include "social_fixture.hpp"

namespace orv::agent::social::testing {
namespace {
using ::testing::HasSubstr;
using ::testing::StartsWith;

constexpr const char* kOpenBody = R"({"erp": "http://127.0.0.1:9", "token": "tok"})";

// Every entry of a ZIP, names in order.
std::vector<std::string> zipNames(const std::string& bytes) {
  zip_error_t err;
  zip_error_init(&err);
  zip_source_t* src = zip_source_buffer_create(bytes.data(), bytes.size(), 0, &err);
  zip_t* za = zip_open_from_source(src, ZIP_RDONLY, &err);
  std::vector<std::string> names;
  if (za == nullptr) {
    zip_source_free(src);
    ADD_FAILURE() << "not a zip";
    return names;
  }
  for (zip_int64_t i = 0; i < zip_get_num_entries(za, 0); ++i) names.emplace_back(zip_get_name(za, i, 0));
  zip_discard(za);
  return names;
}

// One entry of an archive a test builds.
struct Member {
  std::string name;
  std::string data;
  uint32_t unixMode = 0100600;  // type and permission bits; 0: no Unix attributes
};

// A ZIP of `members`, in memory.
std::string makeZip(const std::vector<Member>& members) {
  zip_error_t err;
  zip_error_init(&err);
  zip_source_t* out = zip_source_buffer_create(nullptr, 0, 0, &err);
  zip_source_keep(out);
  zip_t* za = zip_open_from_source(out, ZIP_TRUNCATE, &err);
  for (const auto& m : members) {
    zip_source_t* s = zip_source_buffer(za, m.data.data(), m.data.size(), 0);
    const zip_int64_t idx = zip_file_add(za, m.name.c_str(), s, ZIP_FL_ENC_RAW);
    EXPECT_GE(idx, 0) << m.name << ": " << zip_error_strerror(zip_get_error(za));
    if (m.unixMode != 0) zip_file_set_external_attributes(za, idx, 0, ZIP_OPSYS_UNIX, m.unixMode << 16);
  }
  EXPECT_EQ(zip_close(za), 0);
  zip_source_open(out);
  zip_source_seek(out, 0, SEEK_END);
  std::string bytes(static_cast<size_t>(zip_source_tell(out)), '\0');
  zip_source_seek(out, 0, SEEK_SET);
  zip_source_read(out, bytes.data(), bytes.size());
  zip_source_close(out);
  zip_source_free(out);
  return bytes;
}

// The manifest that lists `files` ({name, data}) with their true digests;
// `change` may falsify one.
std::string manifestFor(const std::vector<Member>& files, const std::function<void(json::Value&)>& change = {}) {
  json::Value list = json::Value::array();
  for (const auto& f : files) {
    list.push_back({{"path", f.name}, {"size", f.data.size()}, {"sha256", platform::sha256Hex(f.data)}});
  }
  json::Value m = {{"version", 1}, {"files", list}};
  if (change) change(m);
  return json::dump(m);
}

const std::string kAccountRecord = R"({"displayName": "张伟", "cloudOrderNo": "ORD-1", "note": "归档"})";

// A well-formed archive of `files`, or one changed by the case.
std::string archiveOf(const std::vector<Member>& files, const std::function<void(json::Value&)>& change = {}) {
  std::vector<Member> all = {{"manifest.json", manifestFor(files, change)}, {"account.json", kAccountRecord}};
  all.insert(all.end(), files.begin(), files.end());
  return makeZip(all);
}

class SocialArchiveTest : public SocialServerTest {
 protected:
  Reply postArchive(const std::string& bytes) {
    httplib::Client cli("127.0.0.1", port);
    cli.set_read_timeout(90, 0);
    httplib::Result r = cli.Post("/social/accounts/import-archive", bytes, "application/zip");
    Reply out;
    if (!r) {
      ADD_FAILURE() << httplib::to_string(r.error());
      return out;
    }
    out.status = r->status;
    out.raw = r->body;
    if (auto v = json::parseFirst(r->body)) out.body = *v;
    return out;
  }

  httplib::Result getArchive(const std::string& id) {
    httplib::Client cli("127.0.0.1", port);
    cli.set_read_timeout(90, 0);
    return cli.Get(("/social/accounts/" + id + "/archive").c_str());
  }

  // Everything under the accounts root, and the accounts file's bytes.
  std::string diskState() {
    std::string state = fs::exists(storePath(m->store().file)) ? readAll(storePath(m->store().file)) : "<none>";
    const auto root = storePath(m->store().root);
    if (fs::exists(root)) {
      for (const auto& e : fs::recursive_directory_iterator(root)) state += "\n" + platform::utf8Path(e.path());
    }
    return state;
  }
};

TEST_F(SocialArchiveTest, ArchiveCarriesTheProfileWithoutCachesAndLocksAndComesBackUnderANewAccount) {
  const std::string id = create(R"({"displayName": "张伟 主号", "cloudOrderNo": "ORD-1", "languages": ["zh-CN"],
                                    "note": "第一行\n第二行", "defaultUrl": "https://example.com/"})");
  const auto profile = storePath(m->store().profileDir(id));
  std::string binary(70000, '\0');
  for (size_t i = 0; i < binary.size(); ++i) binary[i] = static_cast<char>((i * 7919) % 251);
  const std::pair<std::string, std::string> kept[] = {
      {"prefs.js", "user_pref(\"a\", 1);\n"},
      {"cookies.sqlite", binary},
      {"书签 备份/最近.json", "{\"书\": 1}"},
      {"storage/default/https+++example.com/ls/data.sqlite", "ls"},
      {"empty", ""},
  };
  for (const auto& [path, data] : kept) writeAll(profile / platform::pathFromUtf8(path), data);
  fs::create_directories(profile / platform::pathFromUtf8("空的文件夹"));
  for (const char* left : {"cache2/entries/ABC", "startupCache/startupCache.8.little", ".parentlock", "parent.lock",
                           "thumbnails/x.png"}) {
    writeAll(profile / left, "rebuilt");
  }
#ifndef _WIN32
  fs::create_symlink("127.0.0.1:+4242", profile / "lock");
  fs::create_symlink("/etc/passwd", profile / "linked");
#endif

  auto r = getArchive(id);
  ASSERT_TRUE(r) << httplib::to_string(r.error());
  ASSERT_EQ(r->status, 200) << r->body;
  EXPECT_EQ(r->get_header_value("Content-Type"), "application/zip");
  EXPECT_EQ(r->get_header_value("X-Orv-Archive"), "contains-login-cookies");
  EXPECT_THAT(r->get_header_value("Content-Disposition"), HasSubstr(id + ".zip"));
  const std::string zip = r->body;
  const std::vector<std::string> names = zipNames(zip);
  EXPECT_EQ(names[0], "manifest.json");
  EXPECT_EQ(names[1], "account.json");
  for (const auto& name : names) {
    for (const char* left : {"cache2", "startupCache", "parentlock", "parent.lock", "thumbnails", "profile/lock",
                             "linked"}) {
      EXPECT_THAT(name, ::testing::Not(HasSubstr(left)));
    }
  }
  EXPECT_THAT(names, ::testing::Contains("profile/书签 备份/最近.json"));
  EXPECT_THAT(names, ::testing::Contains("profile/空的文件夹/"));

  // Into an empty store, as on another machine.
  fs::remove(storePath(m->store().file));
  Reply in = postArchive(zip);
  ASSERT_EQ(in.status, 200) << in.raw;
  EXPECT_THAT(in.body["warning"].get<std::string>(), HasSubstr("Cookie"));
  const json::Value acc = in.body["account"];
  const std::string newID = acc["id"];
  EXPECT_NE(newID, id);
  EXPECT_EQ(acc["displayName"], "张伟 主号");
  EXPECT_EQ(acc["note"], "第一行\n第二行");
  EXPECT_EQ(acc["languages"], json::Value::array({"zh-CN"}));
  EXPECT_EQ(acc["socksPort"], 12080);
  const auto restored = storePath(m->store().profileDir(newID));
  for (const auto& [path, data] : kept) EXPECT_EQ(readAll(restored / platform::pathFromUtf8(path)), data) << path;
  EXPECT_TRUE(fs::is_directory(restored / platform::pathFromUtf8("空的文件夹")));
  EXPECT_FALSE(fs::exists(restored / "cache2"));
  EXPECT_FALSE(fs::exists(restored / ".parentlock"));
  EXPECT_FALSE(fs::exists(restored / "linked"));
#ifndef _WIN32
  // The cookies are the owner's alone.
  EXPECT_EQ(fs::status(storePath(m->store().accountDir(newID))).permissions() & fs::perms::all, fs::perms::owner_all);
  EXPECT_EQ(fs::status(restored / "cookies.sqlite").permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);
#endif
  // Nothing of the unpacking is left beside the accounts' folders.
  for (const auto& e : fs::directory_iterator(storePath(m->store().root))) {
    EXPECT_THAT(platform::utf8Path(e.path().filename()), StartsWith("acc_"));
  }

  EXPECT_EQ(getArchive("acc_none")->status, 404);
}

TEST_F(SocialArchiveTest, OpenEnvironmentIsNotArchived) {
  const int mainSocks = testkit::freeLoopbackPort();
  mainTunnelUp("ORD-9", "127.0.0.1:" + std::to_string(mainSocks));
  const std::string id = create(R"({"displayName": "a", "cloudOrderNo": "ORD-9"})");
  ASSERT_EQ(call("POST", "/social/accounts/" + id + "/open", kOpenBody).status, 200);
  auto r = getArchive(id);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 409);
  EXPECT_THAT(r->body, HasSubstr("该账号环境正在运行,请先关闭再导出"));
  call("POST", "/social/accounts/" + id + "/close");
  ASSERT_TRUE(eventually([&] { return !running(id); }));
  EXPECT_EQ(getArchive(id)->status, 200);
}

TEST_F(SocialArchiveTest, AnImportAnEarlierAgentLeftUnfinishedIsRemovedAtTheNextStart) {
  const std::string id = create(R"({"displayName": "a", "cloudOrderNo": "o"})");
  const auto root = storePath(m->store().root);
  writeAll(root / ".import-0011223344556677" / "profile" / "cookies.sqlite", "half");
  writeAll(root / id / "profile" / "prefs.js", "kept");
  writeAll(root / ".import-note", "a file, not an import");
  m->clearLeftoversOfEarlierRun();
  EXPECT_FALSE(fs::exists(root / ".import-0011223344556677"));
  EXPECT_EQ(readAll(root / id / "profile" / "prefs.js"), "kept");
  EXPECT_TRUE(fs::exists(root / ".import-note"));
}

struct HostileCase {
  std::string name;
  std::function<std::string()> archive;
  std::string error;
};
void PrintTo(const HostileCase& c, std::ostream* os) { *os << c.name; }

const Member kPrefs{"profile/prefs.js", "user_pref(\"a\", 1);\n"};

std::vector<HostileCase> hostileCases() {
  const auto withFile = [](Member extra) {
    return [extra] {
      return makeZip({{"manifest.json", manifestFor({kPrefs, extra})}, {"account.json", kAccountRecord}, kPrefs, extra});
    };
  };
  return {
      {"zip_slip", withFile({"profile/../../evil.txt", "x"}), "不安全的路径"},
      {"zip_slip_top", withFile({"../evil.txt", "x"}), "不安全的路径"},
      {"absolute", withFile({"/tmp/evil.txt", "x"}), "不安全的路径"},
      {"drive_letter", withFile({"C:/evil.txt", "x"}), "不安全的路径"},
      {"drive_letter_inside", withFile({"profile/C:evil.txt", "x"}), "不安全的路径"},
      {"backslash", withFile({"profile\\..\\..\\evil.txt", "x"}), "不安全的路径"},
      {"device_name", withFile({"profile/con.txt", "x"}), "不安全的路径"},
      {"wildcard_name", withFile({"profile/a?b", "x"}), "不安全的路径"},
      {"trailing_dot", withFile({"profile/evil.", "x"}), "不安全的路径"},
      {"invalid_utf8", withFile({"profile/\xff\xfe", "x"}), "不安全的路径"},
      {"symlink", withFile({"profile/link", "/etc/passwd", 0120777}), "链接或特殊文件"},
      {"unknown_entry", withFile({"other.txt", "x"}), "不认识的条目"},
      {"bomb",
       [] {
         // 257 MiB of zeros pack into about a quarter of a megabyte.
         const Member big{"profile/big.bin", std::string(kMaxArchiveUnpackedSize + 1, '\0')};
         return makeZip({{"manifest.json", manifestFor({kPrefs, big})}, {"account.json", kAccountRecord}, kPrefs, big});
       },
       "解开后大于 268435456 字节"},
      {"wrong_digest",
       [] {
         return archiveOf({kPrefs}, [](json::Value& m) { m["files"][0]["sha256"] = platform::sha256Hex("other"); });
       },
       "SHA-256 与 manifest.json 不符"},
      {"not_listed", [] { return makeZip({{"manifest.json", manifestFor({})}, {"account.json", kAccountRecord}, kPrefs}); },
       "不在 manifest.json 里"},
      {"listed_missing",
       [] { return makeZip({{"manifest.json", manifestFor({kPrefs})}, {"account.json", kAccountRecord}}); }, "缺少"},
      {"truncated",
       [] {
         const std::string whole = archiveOf({kPrefs, {"profile/data.bin", std::string(5000, 'x')}});
         return whole.substr(0, whole.size() / 2);
       },
       "归档无法导入"},
      {"no_manifest", [] { return makeZip({{"account.json", kAccountRecord}, kPrefs}); }, "缺少 manifest.json"},
      {"account_without_name",
       [] {
         return makeZip({{"manifest.json", manifestFor({kPrefs})}, {"account.json", R"({"cloudOrderNo": "o"})"}, kPrefs});
       },
       "显示名称不能为空"},
      {"duplicate",
       [] {
         // One file on Windows.
         const Member upper{"profile/PREFS.js", kPrefs.data};
         return makeZip(
             {{"manifest.json", manifestFor({kPrefs, upper})}, {"account.json", kAccountRecord}, kPrefs, upper});
       },
       "出现了两次"},
      {"not_a_zip", [] { return std::string("PK\x03\x04 not really"); }, "归档无法导入"},
  };
}

class SocialHostileArchiveTest : public SocialArchiveTest, public ::testing::WithParamInterface<HostileCase> {};

TEST_P(SocialHostileArchiveTest, IsRefusedAndWritesNothing) {
  create(R"({"displayName": "已有", "cloudOrderNo": "o"})");
  fs::create_directories(storePath(m->store().root));
  const std::string before = diskState();
  Reply r = postArchive(GetParam().archive());
  EXPECT_EQ(r.status, 400) << r.raw;
  EXPECT_EQ(r.body["ok"], false);
  EXPECT_THAT(r.body["error"].get<std::string>(), StartsWith("归档无法导入: ")) << r.raw;
  EXPECT_THAT(r.body["error"].get<std::string>(), HasSubstr(GetParam().error)) << r.raw;
  EXPECT_EQ(diskState(), before);
  EXPECT_FALSE(fs::exists(dir / "evil.txt"));
  EXPECT_FALSE(fs::exists(storePath(m->store().root).parent_path().parent_path() / "evil.txt"));
}

INSTANTIATE_TEST_SUITE_P(Cases, SocialHostileArchiveTest, ::testing::ValuesIn(hostileCases()),
                         [](const ::testing::TestParamInfo<HostileCase>& info) { return info.param.name; });

TEST(SocialArchiveRead, TooManyEntriesAreRefusedBeforeAnyIsRead) {
  std::vector<Member> files;
  for (size_t i = 0; i < kMaxArchiveEntries; ++i) files.push_back({fmt::format("profile/f{}", i), ""});
  auto read = readProfileArchive(archiveOf(files));
  ASSERT_FALSE(read.ok());
  EXPECT_EQ(read.error().message(), "归档无法导入: 条目超过 20000 个");
}

}  // namespace
}  // namespace orv::agent::social::testing
