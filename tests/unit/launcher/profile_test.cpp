// Preparing the mutable profile from the template, with the controlled
// extension's update check against a real loopback metadata server.
#include "launcher/profile.hpp"

#include <algorithm>
#include <functional>

#ifndef _WIN32
#include <sys/stat.h>
#endif

#include "launcher/files.hpp"
#include "launcher_test_support.hpp"
#include "platform/paths.hpp"

namespace orv::launcher::testing {
namespace {

// A function, not a global: the ID is a global of the library, set up in its own time.
std::string xpiName() { return std::string(controlledExtensionID) + ".xpi"; }

// One run of prepareProfile. setUp fills the two folders before the call, and neither folder
// exists until it writes there, so whether it touches prof decides if the run is a first or a
// later one. check looks at the folders after the call, also when the call was meant to fail.
struct ProfileCase {
  std::string name;
  std::function<void(const fs::path& tmpl, const fs::path& prof)> setUp;
  int metadataStatus;     // what the metadata service answers (version 1.0: nothing newer)
  std::string wantError;  // empty: success
  // The whole log in order, without time stamps. An empty list means that nothing at all may be
  // logged, so a returned error must not be logged during preparation either.
  std::vector<std::string> wantLines;
  int wantRequests;
  std::function<void(const fs::path& tmpl, const fs::path& prof)> check;
};

// Drops the first 20 characters of each line, which is all that stands before the message. substr
// throws on a line shorter than that, so an unstamped short line ends the test instead of passing
// unseen.
std::vector<std::string> stampless(const fs::path& log) {
  std::vector<std::string> out;
  std::istringstream in(readAll(log));
  for (std::string line; std::getline(in, line);) out.push_back(line.substr(20));
  return out;
}

// Writes everything the cases expect a template to hold. The language pack says v2 so that a case
// can put v1 in the profile and see it replaced.
void fullTemplate(const fs::path& t) {
  writeAll(t / "user.js", "user_pref(\"a\", 1);\n");
  writeAll(t / "orv-bookmarks.html", "<template bookmarks>");
  writeAll(t / "chrome" / "userChrome.css", "css");
  writeAll(t / "extensions" / bundledLangpackFile, "langpack v2");
  // The same version the metadata service announces, so the update check makes its one request,
  // finds nothing newer and has no reason to fetch the package address.
  writeAll(t / "extensions" / xpiName(), makeXpi("1.0"));
}

TEST(PrepareProfile, CasesOfTheTemplateTheProfileAndTheSwitches) {
  const std::vector<ProfileCase> cases = {
      {"first run copies the whole template",
       [](const fs::path& t, const fs::path&) { fullTemplate(t); }, 200, "", {}, 1,
       [](const fs::path& t, const fs::path& p) {
         for (const char* f : {"user.js", "orv-bookmarks.html", "chrome/userChrome.css"}) {
           EXPECT_EQ(readAll(p / f), readAll(t / f)) << f;
         }
         EXPECT_EQ(readAll(p / "extensions" / bundledLangpackFile), "langpack v2");
         // Compared with the template's own file, not with a fresh makeXpi: a package's bytes hold
         // the time it was made, so two packages of one version can differ.
         EXPECT_EQ(readAll(p / "extensions" / xpiName()), readAll(t / "extensions" / xpiName()));
       }},
      {"later runs refresh the product's files and keep the user's",
       [](const fs::path& t, const fs::path& p) {
         fullTemplate(t);
         // Any file written under p makes the profile folder exist, and that alone turns this into
         // a later run. From then on user.js, the language pack and the extension are still
         // refreshed, while the bookmarks and prefs.js stay the user's.
         writeAll(p / "user.js", "user's change");
         writeAll(p / "orv-bookmarks.html", "user's bookmarks");
         writeAll(p / "prefs.js", "user's prefs");
         writeAll(p / "extensions" / bundledLangpackFile, "langpack v1");
         writeAll(p / "startupCache" / "startupCache.8.little", "cache");
       },
       200, "", {}, 1,
       [](const fs::path& t, const fs::path& p) {
         EXPECT_EQ(readAll(p / "user.js"), readAll(t / "user.js"));
         EXPECT_EQ(readAll(p / "orv-bookmarks.html"), "user's bookmarks");
         EXPECT_EQ(readAll(p / "prefs.js"), "user's prefs");
         EXPECT_FALSE(fs::exists(p / "chrome"));  // the tree is copied on the first run only
         EXPECT_EQ(readAll(p / "extensions" / bundledLangpackFile), "langpack v2");
         // The cache goes only after a run that got through: the two failing cases below want
         // theirs kept.
         EXPECT_FALSE(fs::exists(p / "startupCache"));
       }},
      {"no template at all", [](const fs::path&, const fs::path&) {}, 200, "", {}, 0,
       [](const fs::path&, const fs::path& p) {
         std::vector<std::string> names;
         // Paths are taken relative to the profile and at every depth, so a stray file anywhere in
         // it would show up as a second name. Without a template there is no extension either,
         // hence no request to the metadata service.
         for (const auto& e : fs::recursive_directory_iterator(p)) names.push_back(platform::utf8Path(fs::relative(e.path(), p)));
         EXPECT_EQ(names, std::vector<std::string>{"extensions"});
       }},
      {"a failing update check leaves the startup cache",
       [](const fs::path& t, const fs::path& p) {
         fullTemplate(t);
         // Besides being the file to check, this creates the profile, so the template's tree is
         // not copied and the failure comes from the update check alone.
         writeAll(p / "startupCache" / "x", "cache");
       },
       500, "fetch latest extension metadata: unexpected status 500 Internal Server Error", {}, 1,
       [](const fs::path&, const fs::path& p) { EXPECT_TRUE(fs::exists(p / "startupCache" / "x")); }},
      {"a language pack that cannot be copied ends preparation",
       [](const fs::path& t, const fs::path& p) {
         fullTemplate(t);
         // The copy cannot open a folder as its target file. The case wants 0 requests, which
         // fixes the order: the language pack is copied before the update check, and its failure
         // stops the run there.
         fs::create_directories(p / "extensions" / bundledLangpackFile);  // a folder in the way
         writeAll(p / "startupCache" / "x", "cache");
       },
       200, "open", {}, 0,
       [](const fs::path&, const fs::path& p) { EXPECT_TRUE(fs::exists(p / "startupCache" / "x")); }},
      {"both switches on: no extension copy and no request",
       [](const fs::path& t, const fs::path& p) {
         fullTemplate(t);
         fs::create_directories(p);
         // The switches are read from the profile's own file here. The sync switch keeps the
         // template's extension out, and the update switch keeps the metadata service from being
         // asked.
         writeAll(p / "dev-mode.json",
                  R"({"enabled":true,"disable_bundled_extension_sync":true,"disable_extension_auto_update":true,)"
                  R"("erp_base":"http://127.0.0.1:9"})");
       },
       200, "", {"dev mode enabled: bundled_sync_disabled=true, auto_update_disabled=true"}, 0,
       [](const fs::path&, const fs::path& p) { EXPECT_FALSE(fs::exists(p / "extensions" / xpiName())); }},
      {"a disabled profile file gives way to the template's",
       [](const fs::path& t, const fs::path& p) {
         fullTemplate(t);
         // The two files disagree on purpose. The profile's is disabled but turns the update
         // switch on, the template's is enabled and leaves it off. The wanted line says
         // auto_update_disabled=false, so the values come from the template's file alone and are
         // not merged. There is still no request, since no extension was put into the profile.
         writeAll(t / "dev-mode.json", R"({"Enabled":true,"DISABLE_BUNDLED_EXTENSION_SYNC":true})");
         fs::create_directories(p);
         writeAll(p / "dev-mode.json",
                  R"({"enabled":false,"disable_bundled_extension_sync":true,"disable_extension_auto_update":true})");
       },
       200, "", {"dev mode enabled: bundled_sync_disabled=true, auto_update_disabled=false"}, 0,
       [](const fs::path&, const fs::path& p) { EXPECT_FALSE(fs::exists(p / "extensions" / xpiName())); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case gets its own folder, log, server and updater, so neither files nor request counts
    // carry over to the next.
    TempDir dir;
    const fs::path tmpl = dir.path / "prog" / "profile", prof = dir.path / "data" / "profile";
    c.setUp(tmpl, prof);
    TestServer meta;
    // The route is set before the server starts, and its address is asked for only afterwards,
    // because the port is not known earlier. The handler refers to c, which outlives the server
    // within this turn of the loop.
    meta.srv().Get("/latest", [&](const httplib::Request&, httplib::Response& res) {
      res.status = c.metadataStatus;
      res.set_content(R"({"version":"1.0","url":"http://127.0.0.1:9/x.xpi","sha256":"00"})", "application/json");
    });
    meta.start();
    const fs::path logPath = dir.path / "launcher.log";
    Logger log = openLog(platform::utf8Path(logPath));
    extensionUpdater u = newExtensionUpdater(log);
    u.latestURL = meta.url("/latest");
    // Nobody is there to answer during a test, so the question is replaced by a fixed no.
    u.ops.prompt = [](const std::string&, const std::string&) { return false; };
    Error err = prepareProfile(platform::utf8Path(tmpl), platform::utf8Path(prof), log, u);
    // Success needs its own branch: searching for an empty text succeeds in any message, so a
    // failure would pass unnoticed.
    if (c.wantError.empty()) {
      EXPECT_FALSE(err) << err.message();
    } else {
      EXPECT_NE(err.message().find(c.wantError), std::string::npos) << err.message();
    }
    (void)log->close();
    EXPECT_EQ(stampless(logPath), c.wantLines);
    // An exact count, so a repeated request fails the case just as a missing one does.
    EXPECT_EQ(meta.requests.load(), c.wantRequests);
    // Holds for the failing cases too: the folder is made before the steps that can fail.
    EXPECT_TRUE(fs::is_directory(prof / "extensions"));
    c.check(tmpl, prof);
  }
}

#ifndef _WIN32
// The first copy of the template: a profile folder appears only complete,
// with its proxy settings; what cannot be copied as a plain file or folder is
// left out and logged; a copy that fails or was cut short never takes the
// profile's name.
TEST(PrepareProfile, TheFirstCopyIsWholeOrAbsent) {
  struct Case {
    std::string name;
    // outside is a folder beside the template and the profile, for files that must not get into
    // the copy.
    std::function<void(const fs::path& tmpl, const fs::path& prof, const fs::path& outside)> setUp;
    bool wantProfile;      // false: preparation fails and no profile exists
    std::string wantLine;  // a line the log must hold ("" for none); {tmpl} is the template's path
  };
  const std::vector<Case> cases = {
      {"a pipe in the template is left out",
       [](const fs::path& t, const fs::path&, const fs::path&) {
         fullTemplate(t);
         // Opening a pipe to read waits for a writer, so a copy that treated it as a file could
         // hang. A failed ASSERT here leaves only this lambda.
         ASSERT_EQ(::mkfifo((t / "chrome" / "pipe").c_str(), 0644), 0);
       },
       true, "profile copy: left out {tmpl}/chrome/pipe (not a plain file or folder)"},
      {"a link to a folder in the template is left out",
       [](const fs::path& t, const fs::path&, const fs::path& outside) {
         fullTemplate(t);
         writeAll(outside / "secret", "s");
         // If the copy followed the link, the file outside the template would end up in the
         // profile.
         fs::create_directory_symlink(outside, t / "linked");
       },
       true, "profile copy: left out {tmpl}/linked (not a plain file or folder)"},
      {"a tree too deep to copy leaves no profile",
       [](const fs::path& t, const fs::path&, const fs::path&) {
         fullTemplate(t);
         testkit::makeDeepTree(t / "deep", 30);
       },
       false, ""},
      {"a copy a killed run left is removed and made again",
       [](const fs::path& t, const fs::path& p, const fs::path&) {
         fullTemplate(t);
         writeAll(profileStagingPath(platform::utf8Path(p)) + "/orv-bookmarks.html", "half");
         // The first leftover has a name the template also has, this one does not. Copying over
         // the old folder would mend the first but keep this one, so only removing the folder
         // passes both checks below. The profile itself does not exist, so this is still a first
         // run.
         writeAll(profileStagingPath(platform::utf8Path(p)) + "/from-the-killed-run", "x");
       },
       true, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const fs::path tmpl = dir.path / "prog" / "profile", prof = dir.path / "data" / "profile";
    c.setUp(tmpl, prof, dir.path / "outside");
    const fs::path logPath = dir.path / "launcher.log";
    Logger log = openLog(platform::utf8Path(logPath));
    extensionUpdater u = newExtensionUpdater(log);
    // No server runs in this test. The dev-mode file written below turns the update check off, so
    // this address is not meant to be asked.
    u.latestURL = "http://127.0.0.1:1/latest";
    u.ops.prompt = [](const std::string&, const std::string&) { return false; };
    u.ops.notify = nullptr;
    // Written after setUp, into the template, so it takes part in the first copy. It also brings a
    // dev mode line into the log, which is why the wanted line is searched for and the log is not
    // compared as a whole.
    writeAll(tmpl / "dev-mode.json", R"({"enabled":true,"disable_extension_auto_update":true})");
    Error err = prepareProfile(platform::utf8Path(tmpl), platform::utf8Path(prof), log, u);
    (void)log->close();
    // Checked for success and failure alike: the staging folder must be gone whether the copy took
    // the profile's name or was given up.
    EXPECT_FALSE(fs::exists(profileStagingPath(platform::utf8Path(prof))));
    if (c.wantProfile) {
      EXPECT_FALSE(err) << err.message();
      // An empty Error means the settings are in place, so false is the good answer here and true
      // is the one wanted in the failing branch.
      EXPECT_FALSE(checkProxySettingsInPlace(platform::utf8Path(tmpl), platform::utf8Path(prof)));
      EXPECT_EQ(readAll(prof / "orv-bookmarks.html"), "<template bookmarks>");
      EXPECT_EQ(readAll(prof / "chrome" / "userChrome.css"), "css");
      EXPECT_FALSE(fs::exists(prof / "from-the-killed-run"));
      // symlink_status looks at the link itself. A plain exists would follow it, and a copied link
      // with a missing target would then pass as absent.
      EXPECT_FALSE(fs::exists(fs::symlink_status(prof / "linked")));
      EXPECT_FALSE(fs::exists(fs::symlink_status(prof / "chrome" / "pipe")));
    } else {
      EXPECT_NE(err.message().find("copy the profile template"), std::string::npos) << err.message();
      EXPECT_FALSE(fs::exists(prof));
      EXPECT_TRUE(checkProxySettingsInPlace(platform::utf8Path(tmpl), platform::utf8Path(prof)));
    }
    // Removed by the helper that belongs to makeDeepTree, with the same depth of 30, before
    // TempDir cleans up the rest.
    if (fs::exists(tmpl / "deep")) testkit::removeDeepTree(tmpl / "deep", 30);
    if (!c.wantLine.empty()) {
      std::string want = c.wantLine;
      // 6 is the length of {tmpl}. The path is known only here, as each case has its own temporary
      // folder. Every wanted line that is not empty must hold the mark, or replace throws.
      want.replace(want.find("{tmpl}"), 6, platform::utf8Path(tmpl));
      const auto lines = stampless(logPath);
      EXPECT_NE(std::find(lines.begin(), lines.end(), want), lines.end()) << readAll(logPath);
    }
  }
}
#endif

// The browser is started only on a profile whose user.js is the template's.
TEST(PrepareProfile, ProxySettingsAreInPlaceOnlyWithTheTemplatesUserJs) {
  // A null text and an empty one are different cases: null writes no file and gives the "no
  // readable user.js" error, while "" writes an empty file, which is readable but differs.
  const struct {
    const char* name;
    const char* tmplUserJs;  // nullptr: none
    const char* profUserJs;  // nullptr: none
    const char* wantError;   // nullptr: in place
  } cases[] = {
      {"the same", "user_pref(\"network.proxy.type\", 1);\n", "user_pref(\"network.proxy.type\", 1);\n", nullptr},
      {"missing in the profile", "user_pref(1);", nullptr, "the profile has no readable user.js"},
      {"cut short", "user_pref(\"network.proxy.type\", 1);\n", "user_pref(\"network.pr", "differs"},
      {"empty", "user_pref(1);", "", "differs"},
      {"no template", nullptr, "user_pref(1);", "the template profile has no readable user.js"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    // Both folders are always made, so in the cases without a file only user.js itself is missing.
    fs::create_directories(dir.path / "t");
    fs::create_directories(dir.path / "p");
    if (c.tmplUserJs != nullptr) writeAll(dir.path / "t" / "user.js", c.tmplUserJs);
    if (c.profUserJs != nullptr) writeAll(dir.path / "p" / "user.js", c.profUserJs);
    // The whole text has to match. In the case cut short, the profile's file is a true beginning
    // of the template's and must still be refused.
    Error err = checkProxySettingsInPlace(dir.str("t"), dir.str("p"));
    if (c.wantError == nullptr) {
      EXPECT_FALSE(err) << err.message();
    } else {
      EXPECT_NE(err.message().find(c.wantError), std::string::npos) << err.message();
    }
  }
}

TEST(DevModeConfig, OnlyAWellFormedEnabledFileCounts) {
  struct Case {
    std::string name;
    std::string text;  // empty: no file
    // Kept apart from the switches because they do not follow each other: the case "not enabled"
    // wants ok false with update true. A caller must look at ok before using the switches.
    bool ok;
    // Some cases want the two to differ, such as false and true for the keys in other letter case,
    // so that mixing up the fields shows.
    bool sync, update;
  };
  const std::vector<Case> cases = {
      {"no file", "", false, false, false},
      {"enabled with both switches",
       R"({"enabled":true,"disable_bundled_extension_sync":true,"disable_extension_auto_update":true})", true, true,
       true},
      {"keys in other letter case", R"({"ENABLED":true,"Disable_Extension_Auto_Update":true})", true, false, true},
      {"unknown keys are ignored", R"({"enabled":true,"other":[1,2]})", true, false, false},
      {"null leaves a switch off", R"({"enabled":true,"disable_extension_auto_update":null})", true, false, false},
      // A readable file that is not enabled comes back as read, but does not count.
      {"not enabled", R"({"enabled":false,"disable_extension_auto_update":true})", false, false, true},
      {"enabled missing", R"({"disable_extension_auto_update":true})", false, false, true},
      {"enabled as a string", R"({"enabled":"true"})", false, false, false},
      {"erp_base not a string", R"({"enabled":true,"erp_base":1})", false, false, false},
      {"something after the object", R"({"enabled":true} {})", false, false, false},
      {"an array", R"([{"enabled":true}])", false, false, false},
      {"broken JSON", R"({"enabled":true)", false, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const fs::path file = dir.path / "dev-mode.json";
    if (!c.text.empty()) writeAll(file, c.text);
    auto [cfg, ok] = readDevModeConfig(platform::utf8Path(file));
    EXPECT_EQ(ok, c.ok);
    // The switches are compared even when the file does not count, which also fixes that a missing
    // or broken file leaves both off.
    EXPECT_EQ(cfg.DisableBundledExtensionSync, c.sync);
    EXPECT_EQ(cfg.DisableExtensionAutoUpdate, c.update);
  }
}

}  // namespace
}  // namespace orv::launcher::testing
