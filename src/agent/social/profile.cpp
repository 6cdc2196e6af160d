// The environment's browser profile: copied from the template once, its
// user.js rewritten at every open so all traffic goes through the
// environment's SOCKS5 port.
#include <fmt/format.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <system_error>

#include "agent/social/social.hpp"
#include "common/text.hpp"
#include "platform/env.hpp"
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

Error copyTreeInto(const fs::path& src, const fs::path& dst) {
  std::error_code ec;
  fs::create_directories(dst, ec);
  if (ec) return fsError("mkdir", dst, ec);
  std::vector<fs::directory_entry> entries;
  for (fs::directory_iterator it(src, ec), end; !ec && it != end; it.increment(ec)) entries.push_back(*it);
  if (ec) return fsError("open", src, ec);
  std::sort(entries.begin(), entries.end(),
            [](const auto& a, const auto& b) { return a.path().filename() < b.path().filename(); });
  for (const auto& e : entries) {
    const fs::path target = dst / e.path().filename();
    const auto st = e.symlink_status(ec);
    if (ec) return fsError("lstat", e.path(), ec);
    if (fs::is_directory(st)) {
      if (Error err = copyTreeInto(e.path(), target)) return err;
    } else if (fs::is_regular_file(st) || (fs::is_symlink(st) && fs::is_regular_file(fs::status(e.path(), ec)))) {
      // A link to a file is copied as the file's content; links to folders
      // and special files are left out rather than followed.
      if (Error err = copyFileSimple(e.path().string(), target.string())) return err;
    }
  }
  return {};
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
  return copyTreeInto(src, dst);
}

Error copyFileSimple(const std::string& src, const std::string& dst) {
  std::ifstream in(src, std::ios::binary);
  if (!in) return Error::make(fmt::format("open {}: cannot read", src));
  std::error_code ec;
  if (const fs::path parent = fs::path(dst).parent_path(); !parent.empty()) fs::create_directories(parent, ec);
  auto out = platform::File::create(dst, 0666);
  if (!out) return out.error();
  char buf[65536];
  while (in) {
    in.read(buf, sizeof buf);
    const auto n = in.gcount();
    if (n > 0) {
      if (Error e = out->write(std::string_view(buf, static_cast<size_t>(n)))) return e;
    }
  }
  if (in.bad()) return Error::make(fmt::format("read {}: I/O error", src));
  return out->close();
}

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

Error SocialManager::prepareProfile(const SocialAccount& acc, const std::string& tpl, int socksPort) {
  // The id names the account's folder; one from a hand-edited file that is
  // not a plain folder name never becomes a path.
  if (!isPlainSegment(acc.id)) return Error::make(fmt::format("账号 id {} 不能用作目录名", goQuote(acc.id)));
  const fs::path profile = profileDir(acc.id);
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
