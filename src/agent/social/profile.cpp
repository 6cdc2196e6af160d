// The environment's browser profile: copied from the template once, its
// user.js rewritten at every open so all traffic goes through the
// environment's SOCKS5 port.
#include <fmt/format.h>

#include <filesystem>
#include <system_error>

#include "agent/social/profile.hpp"
#include "common/text.hpp"
#include "platform/env.hpp"
#include "platform/filecopy.hpp"
#include "platform/fs.hpp"

namespace orv::agent::social {
namespace fs = std::filesystem;

namespace {

// The application folder: the parent of the folder holding our program file.
fs::path appDir(const std::string& binDir) {
  fs::path bin = fs::path(binDir.empty() ? "." : binDir);
  if (!bin.has_filename()) bin = bin.parent_path();  // "C:\X\bin\" or "/x/bin/"
  fs::path parent = bin.parent_path();
  if (parent.empty()) return bin / "..";
  return parent;
}

Error fsError(std::string_view op, const fs::path& p, const std::error_code& ec) {
  return Error::make(fmt::format("{} {}: {}", op, p.string(), ec.message()));
}

}  // namespace

bool fsExists(const std::string& p) {
  std::error_code ec;
  const auto st = fs::status(p, ec);
  return !ec && fs::exists(st);
}

std::function<Result<std::string>()> defaultTemplateFinder(const std::string& binDir) {
  return [binDir]() -> Result<std::string> {
    if (std::string v = platform::getEnv("ORV_PROFILE_TEMPLATE"); !v.empty()) return v;
    const std::string p = (appDir(binDir) / "profile").string();
    if (fsExists((fs::path(p) / "user.js").string())) return p;
    return Error::make(fmt::format("找不到 profile 模板(可用 ORV_PROFILE_TEMPLATE 指定): {}", p));
  };
}

std::function<Result<std::string>()> defaultFirefoxFinder(const std::string& binDir) {
  return [binDir]() -> Result<std::string> {
    if (std::string v = platform::getEnv("ORV_FIREFOX"); !v.empty()) return v;
    const std::string candidates[] = {
        (appDir(binDir) / "browser" / ("firefox" + std::string(platform::kExeSuffix))).string(),
    };
    for (const auto& c : candidates) {
      if (fsExists(c)) return c;
    }
    return Error::make("找不到Orvane浏览器主程序(可用 ORV_FIREFOX 指定)");
  };
}

Error copyDirTree(const std::string& src, const std::string& dst) {
  std::error_code ec;
  const auto st = fs::status(src, ec);
  if (ec) return fsError("stat", src, ec);
  if (!fs::is_directory(st)) return Error::make(fmt::format("copy {}: not a folder", src));
  // The template may itself be a link to a folder: walk the folder it names.
  std::string root = src;
  if (fs::is_symlink(fs::symlink_status(src, ec))) {
    const fs::path target = fs::canonical(src, ec);
    if (ec) return fsError("stat", src, ec);
    root = target.string();
  }
  return platform::copyTree(root, dst, platform::TreeLinks::filesOnly);
}

Error copyFileSimple(const std::string& src, const std::string& dst) { return platform::copyFile(src, dst); }

std::string socialUserJSOverrides(const SocialAccount& acc, int socksPort) {
  std::string out =
      "\n// \u2500\u2500 社媒账号环境覆写(由 orv-agent 生成,每次打开会重写,勿手改)\u2500\u2500\n";
  out += "user_pref(\"network.proxy.type\", 1);\n";
  out += "user_pref(\"network.proxy.socks\", \"127.0.0.1\");\n";
  out += fmt::format("user_pref(\"network.proxy.socks_port\", {});\n", socksPort);
  out += "user_pref(\"network.proxy.socks_remote_dns\", true);\n";
  if (acc.languages && !acc.languages->empty()) {
    std::string joined;
    for (size_t i = 0; i < acc.languages->size(); ++i) {
      if (i > 0) joined += ", ";
      joined += (*acc.languages)[i];
    }
    out += fmt::format("user_pref(\"intl.accept_languages\", {});\n", goQuote(joined));
  }
  if (!acc.defaultUrl.empty()) {
    out += fmt::format("user_pref(\"browser.startup.homepage\", {});\n", goQuote(acc.defaultUrl));
  }
  return out;
}

Error prepareProfile(const SocialAccount& acc, const std::string& profileDir, const std::string& tpl, int socksPort) {
  const fs::path profile = profileDir;
  if (!fsExists(profile.string())) {
    if (Error e = copyDirTree(tpl, profile.string())) return e;
  }
  std::error_code ec;
  fs::remove(profile / "extensions" / (std::string(controlledExtensionID) + ".xpi"), ec);

  auto base = platform::readFile((fs::path(tpl) / "user.js").string());
  if (!base) return Error::wrap("读取模板 user.js 失败", base.error());
  if (Error e = platform::writeFile((profile / "user.js").string(), *base + socialUserJSOverrides(acc, socksPort), 0644)) {
    return e;
  }
  fs::remove_all(profile / "startupCache", ec);
  return {};
}

}  // namespace orv::agent::social
