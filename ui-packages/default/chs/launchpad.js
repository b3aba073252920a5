// The launch pad: its tab comes after "#" in the address.
"use strict";

const $ = (id) => document.getElementById(id);
const tabs = ["home", "links", "notices", "recyclebin"];

function parse(text) {
  try { return JSON.parse(text); } catch (e) { return null; }
}

function item(text, button, action) {
  const li = document.createElement("li");
  const span = document.createElement("span");
  span.textContent = text;
  li.appendChild(span);
  if (button) {
    const b = document.createElement("button");
    b.textContent = button;
    b.addEventListener("click", action);
    li.appendChild(b);
  }
  return li;
}

function showTab() {
  const tab = tabs.includes(location.hash.slice(1)) ? location.hash.slice(1) : "home";
  // The home tab shows the messages under the account too.
  for (const t of tabs) $(t).classList.toggle("hidden", t !== tab && !(tab === "home" && t === "notices"));
  for (const a of document.querySelectorAll("nav a")) a.classList.toggle("on", a.dataset.tab === tab);
}

// Sizes as the settings window shows them ("10.00G").
function sizeText(bytes) {
  const units = ["B", "K", "M", "G", "T"];
  let v = Math.max(0, Number(bytes) || 0), u = 0;
  while (v >= 1024 && u < units.length - 1) { v /= 1024; u += 1; }
  return (u === 0 ? String(v) : v.toFixed(2)) + units[u];
}

async function showAccount() {
  const info = parse(await qvClient.gUserInfo()) || {};
  const name = info.username || info.email || "Quorva";
  $("who").textContent = name;
  $("avatar").textContent = name.charAt(0).toUpperCase();
  $("email").textContent = info.email && info.email !== name ? info.email : "";
  const used = Number(info.size) || 0, total = Number(info.capacity) || 0;
  $("meter").style.width = total > 0 ? Math.min(100, (100 * used) / total) + "%" : "0";
  $("space").textContent = total > 0 ? sizeText(Math.max(0, total - used)) + "可用, 总" + sizeText(total) : "";
}

// Called by the application when the linked folders changed.
window.gUpdateLinkPaths = async function () {
  const links = parse(await qvClient.gGetLinkPaths()) || {};
  const list = $("linklist");
  list.textContent = "";
  for (const link of links.list || []) {
    list.appendChild(item(link.fullpath + "  ⇄  " + link.webpath, "取消关联", async () => {
      await qvClient.gRemoveLinkPaths(JSON.stringify({ list: [{ webpath: link.webpath }] }));
      window.gUpdateLinkPaths();
    }));
  }
  if (!list.firstChild) list.appendChild(item("还没有关联的文件夹"));
};

async function showMessages() {
  const messages = parse(await qvClient.gGetMessage()) || [];
  const list = $("messages");
  list.textContent = "";
  for (const m of Array.isArray(messages) ? messages : []) {
    list.appendChild(item((m.member_name ? m.member_name + "：" : "") + (m.render_text || "")));
  }
  if (!list.firstChild) list.appendChild(item("没有新消息"));
}

for (const b of document.querySelectorAll("button[data-call]")) {
  b.addEventListener("click", () => {
    const arg = b.dataset.arg;
    if (arg === undefined) qvClient[b.dataset.call]();
    else qvClient[b.dataset.call](arg);
  });
}
$("addlink").addEventListener("click", () => qvClient.gChildMain(JSON.stringify({ url: "default/chs/mklink.html",
                                                                                  width: 480, height: 300 })));
$("openbin").addEventListener("click", () => qvClient.gOpenUrl(JSON.stringify({ url: "/recyclebin", sso: 1 })));

window.addEventListener("hashchange", showTab);
showTab();
showAccount();
window.gUpdateLinkPaths();
showMessages();
