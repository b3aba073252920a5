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

// Sizes as the desktop writes them (GLib's g_format_size): "69 字节",
// "1.2 kB", "2.0 MB", in steps of 1000, a no-break space before a unit.
function sizeText(bytes) {
  const v = Math.max(0, Math.floor(Number(bytes) || 0));
  if (v < 1000) return v + " 字节";
  const units = ["kB", "MB", "GB", "TB", "PB", "EB"];
  let size = v / 1000, u = 0;
  while (size >= 1000 && u < units.length - 1) { size /= 1000; u += 1; }
  return size.toFixed(1) + "\u00a0" + units[u];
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
  // None: the tab's empty state in place of the list.
  $("linksome").classList.toggle("hidden", !list.firstChild);
  $("linknone").classList.toggle("hidden", !!list.firstChild);
};

// Drawings of our own, made from fixed shapes (never from text of a page
// or of the person).
const SVG = "http://www.w3.org/2000/svg";
function drawing(cls, viewBox, shapes) {
  const svg = document.createElementNS(SVG, "svg");
  svg.setAttribute("class", cls);
  svg.setAttribute("viewBox", viewBox);
  svg.setAttribute("aria-hidden", "true");
  for (const [tag, attrs] of shapes) {
    const el = document.createElementNS(SVG, tag);
    for (const [k, v] of Object.entries(attrs)) el.setAttribute(k, v);
    svg.appendChild(el);
  }
  return svg;
}
// A page with a folded corner, in the accent colour.
const fileIcon = () => drawing("icon", "0 0 32 32", [
  ["path", { d: "M8 3h11l7 7v18a1 1 0 0 1-1 1H8a1 1 0 0 1-1-1V4a1 1 0 0 1 1-1z", style: "fill: var(--card); stroke: var(--accent)",
             "stroke-width": "1.5", "stroke-linejoin": "round" }],
  ["path", { d: "M19 3v6a1 1 0 0 0 1 1h6", fill: "none", style: "stroke: var(--accent)", "stroke-width": "1.5",
             "stroke-linejoin": "round" }],
  ["path", { d: "M11 16h10M11 20h10M11 24h6", style: "stroke: var(--accent)", "stroke-width": "1.5",
             "stroke-linecap": "round", opacity: "0.6" }],
]);
const folderIcon = () => drawing("", "0 0 16 16", [
  ["path", { d: "M1.5 3.5a1 1 0 0 1 1-1h3.6l1.6 1.6h5.8a1 1 0 0 1 1 1v7.4a1 1 0 0 1-1 1h-11a1 1 0 0 1-1-1z",
             fill: "none", stroke: "currentColor", "stroke-width": "1.3", "stroke-linejoin": "round" }],
]);

const two = (n) => String(n).padStart(2, "0");
// When a file changed, as a person says it: today's and yesterday's by the
// hour, this year's by the day, older ones by the date.
function timeText(seconds) {
  const d = new Date(Number(seconds) * 1000), now = new Date();
  const hm = two(d.getHours()) + ":" + two(d.getMinutes());
  const day = (x) => new Date(x.getFullYear(), x.getMonth(), x.getDate()).getTime();
  const days = Math.round((day(now) - day(d)) / 86400000);
  if (days === 0) return "今天 " + hm;
  if (days === 1) return "昨天 " + hm;
  const date = d.getMonth() + 1 + "月" + d.getDate() + "日";
  return d.getFullYear() === now.getFullYear() ? date + " " + hm : d.getFullYear() + "年" + date;
}

function recentItem(f) {
  const li = document.createElement("li");
  li.className = "file";
  li.tabIndex = 0;
  li.title = "打开";
  const what = document.createElement("div");
  what.className = "what";
  const name = document.createElement("div");
  name.className = "name";
  name.textContent = f.name;
  const meta = document.createElement("div");
  meta.className = "meta muted";
  meta.textContent = [f.folder || "同步文件夹", timeText(f.time), sizeText(f.size)].join(" · ");
  what.append(name, meta);
  const reveal = document.createElement("button");
  reveal.className = "reveal";
  reveal.title = "在文件夹中显示";
  reveal.setAttribute("aria-label", "在文件夹中显示");
  reveal.appendChild(folderIcon());
  reveal.addEventListener("click", (e) => {
    e.stopPropagation();
    qvClient.gOpenPathWithSelect(f.webpath);
  });
  li.append(fileIcon(), what, reveal);
  li.addEventListener("click", () => qvClient.gOpenPath(f.webpath));
  li.addEventListener("keydown", (e) => {
    if (e.target === li && (e.key === "Enter" || e.key === " ")) {
      e.preventDefault();
      qvClient.gOpenPath(f.webpath);
    }
  });
  return li;
}

// The newest files in step, as the application has them now.
async function showRecent() {
  const answer = parse(await qvClient.gGetRecentFiles()) || {};
  const list = $("recent");
  list.textContent = "";
  for (const f of Array.isArray(answer.list) ? answer.list : []) {
    if (f && typeof f.name === "string" && typeof f.webpath === "string") list.appendChild(recentItem(f));
  }
  if (!list.firstChild) list.appendChild(item("还没有已同步的文件"));
}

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
for (const id of ["addlink", "addlinkfirst"]) {
  $(id).addEventListener("click", () => qvClient.gChildMain(JSON.stringify({ url: "default/chs/mklink.html",
                                                                             width: 480, height: 300 })));
}
$("openbin").addEventListener("click", () => qvClient.gOpenUrl(JSON.stringify({ url: "/recyclebin", sso: 1 })));

// New messages while the window is open.
window.gUpdateMessages = showMessages;

window.addEventListener("hashchange", showTab);
// Back in the window, the person sees what changed meanwhile.
window.addEventListener("focus", showRecent);
showTab();
showAccount();
showRecent();
window.gUpdateLinkPaths();
showMessages();
