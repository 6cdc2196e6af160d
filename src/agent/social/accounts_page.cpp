// The accounts page, in the look of the agent's other pages.
#include "agent/social/accounts_page.hpp"

#include "agent/social/status_page.hpp"
#include "agent/start_page.hpp"

namespace orv::agent::social {
namespace {

constexpr const char* kPageHead = R"html(<!DOCTYPE html>
<html lang="zh-CN">
<head>
<meta charset="utf-8">
<meta name="viewport" content="width=device-width, initial-scale=1">
<title>账号环境 · 导入与导出</title>
<style>)html";

// What this page adds to the shared look: a wider card, the list, the form.
constexpr const char* kPageStyle = R"css(
  .card { width: 760px; }
  h1 { font-size: 20px; margin: 0 0 14px; }
  h2 { font-size: 15px; color: #c8cdd8; margin: 22px 0 8px; }
  table { width: 100%; border-collapse: collapse; font-size: 13px; }
  th, td { text-align: left; padding: 5px 8px; border-bottom: 1px solid #1f2937; }
  th { color: #9ca3af; font-weight: 500; }
  .list { max-height: 240px; overflow: auto; }
  .pair { display: flex; gap: 12px; }
  .pair button { margin-top: 8px; }
  label { font-size: 14px; color: #c8cdd8; }
  input[type=file] { color: #c8cdd8; margin: 6px 0; }
  .msg.ok { color: #86efac; }
  td button { display: inline; width: auto; margin: 0; padding: 3px 10px; font-size: 12px; }
  ul.errors { margin: 6px 0 0; padding-left: 20px; font-size: 13px; color: #fca5a5; }
)css";

constexpr const char* kPageBody = R"html(</style>
</head>
<body>
<div class="card">
<h1>账号环境</h1>
<div class="list"><table>
<thead><tr><th>显示名称</th><th>平台</th><th>登录名</th><th>出口订单</th><th>状态</th><th>环境归档</th></tr></thead>
<tbody id="accounts"><tr><td colspan="6">正在读取…</td></tr></tbody>
</table></div>
<h2>导出全部账号</h2>
<div class="pair">
<button type="button" id="export-json" onclick="download('')">导出 JSON</button>
<button type="button" id="export-csv" onclick="download('csv')">导出 CSV(表格)</button>
</div>
<h2>导入账号</h2>
<form id="import" onsubmit="upload(event)">
<input type="file" id="file" accept=".json,.csv,application/json,text/csv" required>
<div><label><input type="checkbox" id="dry" checked> 只检查,不写入(试运行)</label></div>
<button type="submit" id="import-button">导入</button>
</form>
<h2>导入环境归档</h2>
<form id="import-archive" onsubmit="uploadArchive(event)">
<input type="file" id="archive-file" accept=".zip,application/zip" required>
<button type="submit" id="archive-button">导入归档(新建账号)</button>
</form>
<div class="msg" id="msg"></div>
<ul class="errors" id="errors"></ul>
<div class="tip">环境归档包含该账号的浏览器配置和各平台的登录 Cookie:拿到归档的人可以直接登录,请像密码一样保管。只有关闭的环境可以导出。</div>
<div class="tip">导出的文件不含本机端口。导入时,已有的账号(同一 id)会被更新,其余账号新建并分配新的端口;只要有一行有错误,就不会写入任何账号。</div>
</div>
<script>
var TOKEN = )html";

constexpr const char* kPageScript = R"html(;
function el(id) { return document.getElementById(id); }
function cell(row, text) {
  var td = document.createElement("td");
  td.textContent = String(text == null ? "" : text);
  row.appendChild(td);
}
async function list() {
  var body = el("accounts");
  try {
    var resp = await fetch("/social/accounts", { cache: "no-store", headers: { "X-Orv-Page": TOKEN } });
    var data = await resp.json();
    body.textContent = "";
    if (!data || data.ok !== true) throw new Error(data && data.error || "");
    if (data.accounts.length === 0) {
      var empty = document.createElement("tr");
      cell(empty, "还没有账号");
      empty.firstChild.colSpan = 6;
      body.appendChild(empty);
    }
    data.accounts.forEach(function (a) {
      var row = document.createElement("tr");
      cell(row, a.displayName);
      cell(row, a.platform);
      cell(row, a.loginName);
      cell(row, a.cloudOrderNo);
      cell(row, a.running ? "运行中" : "已关闭");
      var td = document.createElement("td");
      var b = document.createElement("button");
      b.type = "button";
      b.textContent = "导出";
      b.disabled = a.running;
      b.onclick = function () { save("/social/accounts/" + encodeURIComponent(a.id) + "/archive", a.id + ".zip"); };
      td.appendChild(b);
      row.appendChild(td);
      body.appendChild(row);
    });
  } catch (e) {
    body.textContent = "";
    var failed = document.createElement("tr");
    cell(failed, "读取账号失败 " + String(e && e.message || ""));
    body.appendChild(failed);
  }
}
function say(text, ok) {
  el("msg").textContent = text;
  el("msg").className = ok ? "msg ok" : "msg";
}
function download(format) {
  save("/social/accounts/export" + (format ? "?format=" + format : ""),
       format === "csv" ? "orvane-accounts.csv" : "orvane-accounts.json");
}
async function save(path, name) {
  say("", true);
  try {
    var resp = await fetch(path, { cache: "no-store", headers: { "X-Orv-Page": TOKEN } });
    if (!resp.ok) throw new Error(((await resp.json()) || {}).error || resp.status);
    var blob = await resp.blob();
    var a = document.createElement("a");
    a.href = URL.createObjectURL(blob);
    a.download = name;
    document.body.appendChild(a);
    a.click();
    a.remove();
    setTimeout(function () { URL.revokeObjectURL(a.href); }, 10000);
  } catch (e) {
    say("导出失败: " + String(e && e.message || e), false);
  }
}
async function upload(ev) {
  ev.preventDefault();
  var file = el("file").files[0];
  var errors = el("errors");
  errors.textContent = "";
  if (!file) return;
  var dry = el("dry").checked;
  el("import-button").disabled = true;
  say("正在导入…", true);
  try {
    var csv = /\.csv$/i.test(file.name) || file.type === "text/csv";
    var resp = await fetch("/social/accounts/import" + (dry ? "?dryRun=1" : ""), {
      method: "POST", cache: "no-store",
      headers: { "X-Orv-Page": TOKEN, "Content-Type": csv ? "text/csv" : "application/json" },
      body: await file.text()
    });
    var data = await resp.json();
    if (data && data.ok === true) {
      say((data.dryRun ? "试运行: 将新建 " : "已新建 ") + data.created + " 个,"
          + (data.dryRun ? "将更新 " : "已更新 ") + data.updated + " 个账号。", true);
    } else {
      say(String(data && data.error || "导入失败"), false);
      (data && data.rows || []).forEach(function (r) {
        var li = document.createElement("li");
        li.textContent = "第 " + r.row + " 个: " + String(r.error || "");
        errors.appendChild(li);
      });
    }
  } catch (e) {
    say("导入失败: " + String(e && e.message || e), false);
  }
  el("import-button").disabled = false;
  list();
}
async function uploadArchive(ev) {
  ev.preventDefault();
  var file = el("archive-file").files[0];
  el("errors").textContent = "";
  if (!file) return;
  el("archive-button").disabled = true;
  say("正在导入…", true);
  try {
    var resp = await fetch("/social/accounts/import-archive", {
      method: "POST", cache: "no-store",
      headers: { "X-Orv-Page": TOKEN, "Content-Type": "application/zip" },
      body: await file.arrayBuffer()
    });
    var data = await resp.json();
    if (data && data.ok === true) {
      say("已导入为新账号 " + String(data.account.displayName) + "(" + String(data.account.id) + ")。", true);
    } else {
      say(String(data && data.error || "导入失败"), false);
    }
  } catch (e) {
    say("导入失败: " + String(e && e.message || e), false);
  }
  el("archive-button").disabled = false;
  list();
}
list();
</script>
</body>
</html>
)html";

}  // namespace

std::string accountsPageHTML(const std::string& pageToken) {
  std::string page = kPageHead;
  page += kAgentPageStyle;
  page += kPageStyle;
  page += kPageBody;
  page += jsString(pageToken);
  page += kPageScript;
  return page;
}

}  // namespace orv::agent::social
