// The environment's status page, rendered from values already escaped.
#include "agent/social/status_page.hpp"
#include "common/json.hpp"

namespace orv::agent::social {
namespace {

// Fixed parts of the page. The three values are inserted between them by
// socialStatusHTML; everything the script writes goes in as text.
constexpr const char* kPageHead = R"html(<!DOCTYPE html>
<html lang="zh-CN">
<head>
<meta charset="utf-8">
<meta name="viewport" content="width=device-width, initial-scale=1">
<title>代理状态 · )html";

constexpr const char* kPageStyle = R"html(</title>
<style>
  :root { color-scheme: dark; }
  * { box-sizing: border-box; }
  html, body { margin: 0; height: 100%; }
  body {
    display: flex; align-items: center; justify-content: center;
    font-family: -apple-system, "Segoe UI", "PingFang SC", "Microsoft YaHei", "Noto Sans CJK SC", sans-serif;
    color: #e6e9ef;
    background: radial-gradient(circle at 30% 20%, #1f2a44 0%, #111827 55%, #0b0f19 100%);
  }
  .card {
    width: 520px; max-width: 92vw; padding: 28px 32px;
    border-radius: 16px; background: rgba(17, 24, 39, 0.78);
    box-shadow: 0 20px 60px rgba(0, 0, 0, 0.45);
  }
  .account { font-size: 15px; color: #c8cdd8; margin-bottom: 18px; }
  .badge {
    display: inline-block; padding: 6px 14px; border-radius: 999px; font-size: 14px;
    background: #374151; color: #e5e7eb;
  }
  .badge.ok { background: #14532d; color: #86efac; }
  .badge.bad { background: #7c2d12; color: #fca5a5; }
  .ip { font-size: 40px; font-weight: 700; margin: 18px 0 6px; letter-spacing: 0.5px; word-break: break-all; }
  .geo { font-size: 15px; color: #9ca3af; min-height: 1.4em; }
  button {
    display: block; width: 100%; margin-top: 22px; padding: 11px 0; border: 0; border-radius: 10px;
    font-size: 15px; color: #fff; background: #2563eb; cursor: pointer;
  }
  button:hover { background: #1d4ed8; }
  .tip { margin-top: 16px; font-size: 12px; color: #6b7280; line-height: 1.6; }
</style>
</head>
<body>
<div class="card">
<div class="account">当前账号)html" "\u3000<b>";

constexpr const char* kRegionLead = "</b>\u3000\u00b7\u3000出口\u3000<b>";

constexpr const char* kPageBody = R"html(</b></div>
<div id="badge" class="badge">正在确认代理出口…</div>
<div id="ip" class="ip">检测中…</div>
<div id="geo" class="geo"></div>
<button type="button" id="recheck" onclick="check()">重新检测</button>
<div class="tip">这里显示的是外部网站看到的出口 IP,不是本机地址。出口地区正确,说明该账号正在使用专属代理。</div>
</div>
<script>
var ID = )html";

constexpr const char* kPageScript = R"html(;
function show(cls, badge, ip, geo) {
  var b = document.getElementById("badge");
  b.className = cls;
  b.textContent = badge;
  document.getElementById("ip").textContent = ip;
  document.getElementById("geo").textContent = geo;
}
function pause(ms) {
  return new Promise(function (resolve) { setTimeout(resolve, ms); });
}
async function check() {
  show("badge", "正在确认代理出口…", "检测中…", "");
  for (var attempt = 0; attempt < 3; attempt++) {
    try {
      var resp = await fetch("/social/accounts/" + encodeURIComponent(ID) + "/egress", { cache: "no-store" });
      var data = await resp.json();
      if (data && data.ok === true && data.egress) {
        show("badge ok", "✅ 已通过代理", String(data.egress.ip || ""), String(data.egress.label || ""));
        return;
      }
    } catch (e) {
    }
    await pause(1500);
  }
  show("badge bad", "⚠️ 暂时没查到出口", "—", "代理可能还在建立,请稍等几秒点「重新检测」。若持续如此请联系管理员。");
}
check();
</script>
</body>
</html>
)html";

}  // namespace

std::string jsString(std::string_view s) {
  std::string out = json::dump(json::Value(std::string(s)));
  std::string safe;
  safe.reserve(out.size());
  for (const char c : out) {
    if (c == '<') {
      safe += "\\u003c";
    } else if (c == '>') {
      safe += "\\u003e";
    } else {
      safe.push_back(c);
    }
  }
  return safe;
}

std::string socialStatusHTML(const std::string& id, const std::string& name, const std::string& region) {
  std::string page = kPageHead;
  page += name;
  page += kPageStyle;
  page += name;
  if (!region.empty()) {
    page += kRegionLead;
    page += region;
  }
  page += kPageBody;
  page += jsString(id);
  page += kPageScript;
  return page;
}

}  // namespace orv::agent::social
