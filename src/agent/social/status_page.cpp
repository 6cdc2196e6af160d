// The environment's status page, rendered from values already escaped.
#include "agent/social/status_page.hpp"
#include "agent/start_page.hpp"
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

// Ends the title begun in kPageHead, which is why the name comes before this piece, and leaves the
// style element open so that kAgentPageStyle can follow as bare CSS.
constexpr const char* kPageStyle = R"html(</title>
<style>)html";

// The space is given in an ordinary literal joined to the raw one, because a raw string would
// print the escape as text. The trailing bold tag stays open for the name.
constexpr const char* kPageCardStart = R"html(</style>
</head>
<body>
<div class="card">
<div class="account">当前账号)html" "\u3000<b>";

// Closes the bold tag around the name and opens one around the region. One bold tag is therefore
// open when kPageBody starts, whether or not a region was inserted.
constexpr const char* kRegionLead = "</b>\u3000\u00b7\u3000出口\u3000<b>";

// Starts by closing the bold tag still open and ends in the middle of a script assignment, so the
// next piece must be a complete script expression. An empty token still has to arrive as a pair of
// quotes.
constexpr const char* kPageBody = R"html(</b></div>
<div id="badge" class="badge">正在确认代理出口…</div>
<div id="ip" class="ip">检测中…</div>
<div id="geo" class="geo"></div>
<div id="pin" class="rows"></div>
<div id="moved" class="moved" hidden>
<div><span class="k">原来的出口</span><span id="old"></span></div>
<div><span class="k">新的出口</span><span id="new"></span></div>
<div class="tip">出口地址或国家和第一次打开时不同。为保护账号,代理已暂停,这个环境暂时无法上网。确认新出口没问题再接受。</div>
<button type="button" class="warn" id="accept" onclick="accept()">接受新出口并恢复代理</button>
</div>
<div class="msg" id="msg"></div>
<button type="button" id="recheck" onclick="check()">重新检测</button>
<div class="tip">这里显示的是外部网站看到的出口 IP,不是本机地址。出口地区正确,说明该账号正在使用专属代理。</div>
</div>
<script>
var TOKEN = )html";

// The leading semicolon ends the TOKEN assignment, and the ID assignment is again left open for a
// quoted value.
constexpr const char* kPageId = R"html(;
var ID = )html";

// check() runs on load and again after each accept. It posts the pin check first: a moved or
// unconfirmed exit ends the run there, and a check still under way waits 3 seconds and starts
// over. Otherwise it asks the egress route up to three times, 1.5 seconds apart. pin() turns a
// failed request into null, so check() then goes on to the egress tries.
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
function where(e) {
  return e ? String(e.ip || "") + (e.label ? "\u3000" + String(e.label) : "") : "—";
}
function exitPath(action) {
  return "/social/accounts/" + encodeURIComponent(ID) + "/exit" + action;
}
// The pin of this environment's exit: a moved exit stops its tunnel, and
// the page says so instead of looking for an exit that cannot answer.
async function pin(action) {
  try {
    var init = { cache: "no-store", headers: { "X-Orv-Page": TOKEN } };
    if (action) init.method = "POST";
    var resp = await fetch(exitPath(action), init);
    var data = await resp.json();
    if (data && data.state && data.state.exit) {
      var x = data.state.exit;
      document.getElementById("pin").textContent = x.recorded ? "锁定的出口\u3000" + where(x.recorded) : "";
      // A new tunnel whose exit no look could find waits for the same accept.
      var unchecked = x.hold === "unchecked";
      document.getElementById("moved").hidden = !x.changed && !unchecked;
      if (x.changed || unchecked) {
        document.getElementById("old").textContent = where(x.recorded);
        document.getElementById("new").textContent = x.changed ? where(x.changed) : "未确认";
      }
      document.getElementById("accept").textContent = unchecked ? "接受未确认的出口" : "接受新出口并恢复代理";
      if (action === "/accept" && data.ok === false) document.getElementById("msg").textContent = String(data.error || "");
      return x;
    }
  } catch (e) {
  }
  return null;
}
async function accept() {
  document.getElementById("accept").disabled = true;
  document.getElementById("msg").textContent = "";
  await pin("/accept");
  document.getElementById("accept").disabled = false;
  check();
}
async function check() {
  show("badge", "正在确认代理出口…", "检测中…", "");
  var x = await pin("/check");
  if (x && x.changed) {
    show("badge bad", "⚠️ 出口已变化,代理已暂停", String(x.changed.ip || ""), String(x.changed.label || ""));
    return;
  }
  if (x && x.hold === "unchecked") {
    show("badge bad", "⚠️ 新出口无法确认,代理已暂停", "—", "出口查询没有成功。可以重新连接订单再查,或者接受这个未确认的出口。");
    return;
  }
  if (x && x.hold === "checking") {
    show("badge", "正在检查新出口…", "检测中…", "出口确认之前这个环境不会上网。");
    await pause(3000);
    return check();
  }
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

// The HTML parser looks for the end of a script element before the script is read, so a closing
// tag inside a quoted string would still cut the script off. Writing angle brackets as escapes
// prevents that, and the script reads the same characters back.
std::string jsString(std::string_view s) {
  // The JSON form brings the surrounding quotes and escapes quotes, backslashes and control
  // characters.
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

// The name and region are inserted as they come, so the caller must have escaped them. The id and
// token land inside the script, where HTML entities are not decoded, and go through jsString
// instead.
std::string socialStatusHTML(const std::string& id, const std::string& name, const std::string& region,
                             const std::string& pageToken) {
  std::string page = kPageHead;
  page += name;
  page += kPageStyle;
  page += kAgentPageStyle;
  page += kPageCardStart;
  page += name;
  if (!region.empty()) {
    page += kRegionLead;
    page += region;
  }
  page += kPageBody;
  page += jsString(pageToken);
  page += kPageId;
  page += jsString(id);
  page += kPageScript;
  return page;
}

}  // namespace orv::agent::social
