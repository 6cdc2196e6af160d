// The environment's browser profile: copied from the template once, its
// user.js rewritten at every open so all traffic goes through the
// environment's SOCKS5 port.
#include <fmt/format.h>


#include "agent/social/profile.hpp"
#include "common/text.hpp"
#include "platform/env.hpp"
#include "platform/filecopy.hpp"
#include "platform/fs.hpp"
#include "platform/paths.hpp"

namespace orv::agent::social {
using platform::joinPath;

namespace {

// The application folder: the parent of the folder holding our program file.
std::string appDir(const std::string& binDir) {
  // For "/x/bin" the result is "/x". A folder for which parentPath gives nothing gets ".."
  // appended instead, so the result is not empty.
  std::string bin = binDir.empty() ? std::string(".") : binDir;
  if (platform::fileName(bin).empty()) bin = platform::parentPath(bin);  // "C:\X\bin\" or "/x/bin/"
  std::string parent = platform::parentPath(bin);
  if (parent.empty()) return joinPath(bin, "..");
  return parent;
}

}  // namespace

// The search runs at each call of the returned function, so a changed variable or a template added
// later is seen without a restart. The variable's path is returned unchecked, while the default
// folder must hold a user.js, which prepareAccountProfile reads.
std::function<Result<std::string>()> defaultTemplateFinder(const std::string& binDir) {
  return [binDir]() -> Result<std::string> {
    if (std::string v = platform::getEnv("ORV_PROFILE_TEMPLATE"); !v.empty()) return v;
    const std::string p = joinPath(appDir(binDir), "profile");
    if (platform::pathExists(joinPath(p, "user.js"))) return p;
    return Error::make(fmt::format("找不到 profile 模板(可用 ORV_PROFILE_TEMPLATE 指定): {}", p));
  };
}

std::function<Result<std::string>()> defaultFirefoxFinder(const std::string& binDir) {
  return [binDir]() -> Result<std::string> {
    if (std::string v = platform::getEnv("ORV_FIREFOX"); !v.empty()) return v;
    const std::string candidates[] = {
        joinPath(joinPath(appDir(binDir), "browser"), "firefox" + std::string(platform::kExeSuffix)),
    };
    for (const auto& c : candidates) {
      if (platform::pathExists(c)) return c;
    }
    return Error::make("找不到Orvane浏览器主程序(可用 ORV_FIREFOX 指定)");
  };
}

Error copyDirTree(const std::string& src, const std::string& dst) {
  if (!platform::pathExists(src)) {
    // Resolving the missing path yields the system's own error. The text below covers the case
    // where the path appeared in the meantime.
    if (auto real = platform::canonicalPath(src); !real) return real.error();
    return Error::make(fmt::format("stat {}: no such file or directory", src));
  }
  if (!platform::isDirectory(src)) return Error::make(fmt::format("copy {}: not a folder", src));
  // The template may itself be a link to a folder: walk the folder it names.
  std::string root = src;
  if (platform::isSymlink(src)) {
    auto target = platform::canonicalPath(src);
    if (!target) return target.error();
    root = *target;
  }
  return platform::copyTree(root, dst, platform::TreeLinks::filesOnly);
}

// Meant to be appended to the template's user.js: Firefox takes the last user_pref for a name, so
// these lines win over the template's.
std::string socialUserJSOverrides(const SocialAccount& acc, int socksPort) {
  std::string out =
      "\n// \u2500\u2500 社媒账号环境覆写(由 orv-agent 生成,每次打开会重写,勿手改)\u2500\u2500\n";
  out += "user_pref(\"network.proxy.type\", 1);\n";
  out += "user_pref(\"network.proxy.socks\", \"127.0.0.1\");\n";
  out += fmt::format("user_pref(\"network.proxy.socks_port\", {});\n", socksPort);
  // Host names are resolved at the proxy's end; otherwise lookups would leave through the local
  // network.
  out += "user_pref(\"network.proxy.socks_remote_dns\", true);\n";
  if (acc.languages && !acc.languages->empty()) {
    std::string joined;
    for (size_t i = 0; i < acc.languages->size(); ++i) {
      if (i > 0) joined += ", ";
      joined += (*acc.languages)[i];
    }
    // Languages "zh-CN" and "en" become "zh-CN, en", quoted because the text lands in JavaScript
    // source.
    out += fmt::format("user_pref(\"intl.accept_languages\", {});\n", goQuote(joined));
  }
  if (!acc.defaultUrl.empty()) {
    out += fmt::format("user_pref(\"browser.startup.homepage\", {});\n", goQuote(acc.defaultUrl));
  }
  return out;
}

Error prepareAccountProfile(const SocialAccount& acc, const std::string& profileDir, const std::string& tpl, int socksPort) {
  const std::string& profile = profileDir;
  if (!platform::pathExists(profile)) {
    if (Error e = copyDirTree(tpl, profile)) return e;
  }
  (void)platform::removePath(joinPath(joinPath(profile, "extensions"), std::string(controlledExtensionID) + ".xpi"));

  // Read from the template, not from the profile, whose copy already ends with the overrides of
  // the last open and would grow by another block each time.
  auto base = platform::readFile(joinPath(tpl, "user.js"));
  if (!base) return Error::wrap("读取模板 user.js 失败", base.error());
  // A failure here has to stop the launch: the old file may name another port, for instance the
  // main tunnel's from an earlier shared session.
  if (Error e = platform::writeFile(joinPath(profile, "user.js"), *base + socialUserJSOverrides(acc, socksPort), 0644)) {
    return e;
  }
  (void)platform::removeTree(joinPath(profile, "startupCache"));
  return {};
}

}  // namespace orv::agent::social
