// The main profile's start page, rendered on the agent from the guard's view.
#include "agent/start_page.hpp"

#include <fmt/format.h>

#include "common/text.hpp"

namespace orv::agent {

// Shared with the environment status page, so a changed class affects both. The moved block sets
// no display value on purpose of use: the status page hides it with the hidden attribute, which a
// display rule here would override.
const char* const kAgentPageStyle = R"css(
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
  button.warn { background: #b45309; }
  button.warn:hover { background: #92400e; }
  .tip { margin-top: 16px; font-size: 12px; color: #6b7280; line-height: 1.6; }
  .rows { margin-top: 16px; font-size: 14px; line-height: 1.9; }
  .rows .k, .moved .k { display: inline-block; width: 6.5em; color: #9ca3af; }
  .moved { margin-top: 18px; padding: 12px 14px; border-radius: 10px; background: rgba(124, 45, 18, 0.35); }
  .msg { margin-top: 10px; font-size: 13px; color: #fca5a5; min-height: 1.2em; }
)css";

namespace {

// Returns finished HTML, with both parts escaped here, so the result must not be escaped again.
// The country stands in when there is no label, and with neither the separator is left out too.
std::string where(const EgressInfo& e) {
  std::string text = htmlEscape(e.ip);
  const std::string place = e.label.empty() ? e.country : e.label;
  if (!place.empty()) text += "\u3000" + htmlEscape(place);
  return text;
}

// Inserts both arguments as they are: keys are fixed text and values have to arrive escaped.
// Braces in a value do no harm, since fmt interprets only the format string.
std::string row(const char* key, const std::string& escapedValue) {
  return fmt::format("<div><span class=\"k\">{}</span>{}</div>\n", key, escapedValue);
}

}  // namespace

// The first two headers both forbid framing, one for browsers that do not know frame-ancestors, so
// no other site can overlay the accept button. no-store matters because the page carries a token
// and a snapshot of the state, and its script reloads to get fresh ones.
void setPageHeaders(http::Response& res) {
  res.setHeader("X-Frame-Options", "DENY");
  res.setHeader("Content-Security-Policy", "frame-ancestors 'none'");
  res.setHeader("Cache-Control", "no-store");
}

const char* tunnelStateName(TunnelState s) {
  switch (s) {
    case TunnelState::down:
      return "down";
    case TunnelState::starting:
      return "starting";
    case TunnelState::checking:
      return "checking";
    case TunnelState::up:
      return "up";
    case TunnelState::staticConfig:
      return "static";
  }
  return "";
}

// The page compares this object, as text, with the state it polls from /exit. Key order counts in
// that comparison: a reply with the same values in another order would reload the page at every
// poll.
json::Ordered startPageState(TunnelState tunnel, const ExitView& exit) {
  json::Ordered j = json::Ordered::object();
  j["tunnel"] = tunnelStateName(tunnel);
  j["exit"] = toJson(exit);
  return j;
}

std::string startPageHTML(TunnelState tunnel, const ExitView& exit, const std::string& pageToken, bool updatesStale) {
  const bool serving = tunnel == TunnelState::up || tunnel == TunnelState::staticConfig;
  std::string badgeClass = "badge";
  std::string badge;
  std::string big = "—";
  std::string geo;
  if (exit.moved) {
    badgeClass = "badge bad";
    badge = "⚠️ 出口已变化,代理已暂停";
    big = htmlEscape(exit.moved->ip);
    geo = htmlEscape(exit.moved->label);
  } else if (exit.hold == "checking" || tunnel == TunnelState::checking) {
    badge = "正在检查新出口…";
    geo = "出口确认之前浏览器不会上网。";
  } else if (exit.hold == "unchecked") {
    badgeClass = "badge bad";
    badge = "⚠️ 新出口无法确认,代理已暂停";
    geo = "出口查询没有成功。可以重新连接订单再查,或者接受这个未确认的出口。";
  } else if (!serving) {
    badgeClass = "badge bad";
    badge = tunnel == TunnelState::starting ? "代理正在启动…" : "⛔ 代理未连接";
    geo = "请在扩展里登录并连接订单;连接前浏览器不会直接上网。";
  } else if (!exit.checkError.empty()) {
    badgeClass = "badge bad";
    badge = "⚠️ 暂时没查到出口";
    geo = "代理仍在运行。请稍等几秒点「重新检测」。";
  } else if (exit.seen) {
    badgeClass = "badge ok";
    badge = "✅ 已通过代理";
    big = htmlEscape(exit.seen->ip);
    geo = htmlEscape(exit.seen->label);
  } else {
    badge = "正在确认代理出口…";
  }

  std::string rows;
  rows += row("隧道", serving                                ? "运行中"
                     : tunnel == TunnelState::starting ? "启动中"
                     : tunnel == TunnelState::checking ? "检查出口中"
                                                       : "已停止");
  if (exit.recorded) rows += row("锁定的出口", where(*exit.recorded));
  if (!exit.enabled) rows += row("出口锁定", "已关闭");
  if (!exit.checkError.empty()) rows += row("检测失败", htmlEscape(exit.checkError));
  if (updatesStale) rows += row("更新", "更新已过期：更新服务的签名文件已失效，暂不更新");
  if (!exit.setAside.empty()) {
    rows += row("出口记录", "记录文件已损坏,已另存为 " + htmlEscape(exit.setAside) + ",重新开始记录");
  }

  std::string moved;
  if (exit.moved) {
    moved = "<div class=\"moved\" id=\"moved\">\n";
    moved += row("原来的出口", exit.recorded ? where(*exit.recorded) : std::string("—"));
    moved += row("新的出口", where(*exit.moved));
    moved +=
        "<div class=\"tip\">出口地址或国家和第一次连接时不同。为保护账号,代理已暂停,浏览器暂时无法上网。"
        "确认新出口没问题再接受。</div>\n"
        "<button type=\"button\" class=\"warn\" id=\"accept\" onclick=\"act('/exit/accept', this)\">接受新出口并恢复代理"
        "</button>\n</div>\n";
  } else if (exit.hold == "unchecked") {
    moved = "<div class=\"moved\" id=\"unchecked\">\n";
    if (exit.recorded) moved += row("锁定的出口", where(*exit.recorded));
    moved +=
        "<div class=\"tip\">这个订单的新隧道还没有查到出口,可能和原来的不同。接受后浏览器会通过它上网。</div>\n"
        "<button type=\"button\" class=\"warn\" id=\"accept\" onclick=\"act('/exit/accept', this)\">接受未确认的出口"
        "</button>\n</div>\n";
  }

  std::string page = R"html(<!DOCTYPE html>
<html lang="zh-CN">
<head>
<meta charset="utf-8">
<meta name="viewport" content="width=device-width, initial-scale=1">
<title>)html";
  // The state leads the title, so it shows on the tab as well.
  page += badge + " · 代理状态</title>\n<style>";
  page += kAgentPageStyle;
  page += "</style>\n</head>\n<body>\n<div class=\"card\">\n<div class=\"account\">当前订单\u3000<b id=\"order\">";
  page += exit.order.empty() ? std::string("未连接") : htmlEscape(exit.order);
  page += "</b></div>\n";
  page += fmt::format("<div id=\"badge\" class=\"{}\">{}</div>\n", badgeClass, badge);
  page += fmt::format("<div id=\"ip\" class=\"ip\">{}</div>\n<div id=\"geo\" class=\"geo\">{}</div>\n", big, geo);
  page += "<div class=\"rows\">\n" + rows + "</div>\n";
  page += moved;
  page += R"html(<button type="button" id="recheck" onclick="act('/exit/check', this)">重新检测</button>
<div class="msg" id="msg"></div>
<div class="tip">这里显示的是外部网站看到的出口 IP,不是本机地址。出口变化时代理会自动暂停,直到你确认。</div>
<div class="tip"><a href="/social" id="accounts-link" style="color: #93c5fd">账号环境:导入与导出</a></div>
</div>
<script>
var TOKEN = )html";
  // json::dump escapes < > & and U+2028/9, so neither value can end the
  // script element or break the statement.
  page += json::dump(json::Value(pageToken));
  page += ";\nvar SHOWN = ";
  page += json::dump(startPageState(tunnel, exit));
  page += R"html(;
async function act(path, button) {
  button.disabled = true;
  document.getElementById("msg").textContent = "";
  try {
    var resp = await fetch(path, { method: "POST", cache: "no-store", headers: { "X-Orv-Page": TOKEN } });
    var data = await resp.json();
    if (data && data.ok === false) {
      document.getElementById("msg").textContent = String(data.error || "操作失败");
      button.disabled = false;
      return;
    }
  } catch (e) {
  }
  location.reload();
}
// The tunnel is connected by the extension after the page has loaded:
// follow it.
setInterval(async function () {
  try {
    var resp = await fetch("/exit", { cache: "no-store", headers: { "X-Orv-Page": TOKEN } });
    var data = await resp.json();
    if (data && data.ok === true && JSON.stringify(data.state) !== JSON.stringify(SHOWN)) location.reload();
  } catch (e) {
  }
}, 3000);
</script>
</body>
</html>
)html";
  return page;
}

}  // namespace orv::agent
