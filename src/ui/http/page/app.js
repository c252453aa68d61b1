// The web view: the farm and its requests from /api/v1 (the cookie carries the token), the
// chosen request's picture painted from its changed rows, refreshed on the event stream's news
// and at least every second.
"use strict";
const api = (path, options) => fetch("/api/v1" + path, Object.assign({credentials: "same-origin"}, options));
const $ = (id) => document.getElementById(id);
let chosen = 0;          // the request whose picture is shown
let picture = null;      // {id, width, height, revision, image, done}
let lastRequests = [];

function text(node, value) { node.textContent = value; return node; }
function el(tag, cls, value) {
  const e = document.createElement(tag);
  if (cls) e.className = cls;
  if (value !== undefined) e.textContent = value;
  return e;
}

async function refreshFarm() {
  const r = await api("/farm");
  if (r.status === 401) { $("login").hidden = false; $("farm").hidden = true; return false; }
  $("login").hidden = true; $("farm").hidden = false;
  const farm = await r.json();
  text($("mode"), "mode: " + farm.mode);
  const body = $("slaves").tBodies[0];
  body.replaceChildren(...farm.slaves.map((s) => {
    const tr = el("tr", "slave");
    tr.dataset.address = s.address;
    [s.address, s.power, s.state, s.rows_per_s.toFixed(1),
     s.strip ? `request ${s.request}: columns ${s.strip.x_begin}-${s.strip.x_end}` : ""]
        .forEach((v) => tr.appendChild(el("td", "", String(v))));
    return tr;
  }));
  return true;
}

function eta(r) {
  if (r.outcome !== "working") return "";
  return r.eta_s === null ? "ETA unknown" : "ETA " + Math.ceil(r.eta_s) + " s";
}

async function refreshRequests() {
  const r = await api("/requests");
  if (!r.ok) return;
  lastRequests = (await r.json()).requests;
  const list = $("requests");
  if (lastRequests.length === 0) { list.replaceChildren(el("p", "muted", "No request yet.")); return; }
  list.replaceChildren(...lastRequests.slice().reverse().map((q) => {
    const box = el("div", `request outcome-${q.outcome}` + (q.id === chosen ? " chosen" : ""));
    box.dataset.id = q.id;
    box.dataset.outcome = q.outcome;
    const line = el("div", "line");
    line.appendChild(el("b", "", `Request ${q.id}`));
    line.appendChild(el("span", "", `${q.width}x${q.height}` + (q.threshold ? ` aa ${q.threshold}` : "")));
    const bar = el("div", "bar"), fill = el("div");
    fill.style.width = Math.min(100, q.percent).toFixed(1) + "%";
    bar.appendChild(fill);
    line.appendChild(bar);
    line.appendChild(el("span", "percent", Math.floor(q.percent) + "%"));
    line.appendChild(el("span", "eta", eta(q)));
    line.appendChild(el("span", "state", q.outcome === "working" ? q.state : q.outcome));
    if (q.outcome === "working") {
      const cancel = el("button", "cancel", "Cancel");
      cancel.type = "button";
      cancel.onclick = async (e) => {
        e.stopPropagation();
        await api(`/requests/${q.id}/cancel`, {method: "POST"});
        refreshRequests();
      };
      line.appendChild(cancel);
    }
    box.appendChild(line);
    if (q.files) box.appendChild(el("div", "muted", q.files.join(", ")));
    if (q.outcome === "failed" || q.outcome === "cancelled") box.appendChild(el("div", "reason", q.reason));
    box.onclick = () => choose(q.id);
    return box;
  }));
  if (chosen === 0 && lastRequests.length > 0) choose(lastRequests[lastRequests.length - 1].id);
  drawStrips();
}

// The ended requests that a state directory keeps (of this run and earlier ones); the section
// stays hidden when there are none (no --state, or nothing ended yet).
async function refreshHistory() {
  const r = await api("/history?n=50");
  if (!r.ok) return;
  const kept = (await r.json()).history;
  $("history-section").hidden = kept.length === 0;
  $("history").tBodies[0].replaceChildren(...kept.map((h) => {
    const tr = el("tr", `kept outcome-${h.outcome}`);
    tr.dataset.id = h.id;
    const scene = h.main_scene.split("/").pop();
    const outcome = h.reason ? `${h.outcome}: ${h.reason}` : h.outcome;
    [String(h.id), `${h.width}x${h.height}`, scene, outcome,
     new Date(h.accepted_ms).toLocaleString(), (h.duration_ms / 1000).toFixed(1) + " s"]
        .forEach((v) => tr.appendChild(el("td", "", v)));
    const cell = el("td");
    const link = el("a", "", "PNG");
    link.href = `/api/v1/history/${h.id}/picture.png`;
    link.target = "_blank";
    cell.appendChild(link);
    tr.appendChild(cell);
    return tr;
  }));
}

function choose(id) {
  const q = lastRequests.find((r) => r.id === id);
  if (!q || !q.picture) return;
  chosen = id;
  for (const box of document.querySelectorAll(".request")) box.classList.toggle("chosen", Number(box.dataset.id) === id);
  $("view").hidden = false;
  text($("view-title"), `Request ${id} (${q.width}x${q.height})`);
  const canvas = $("picture"), overlay = $("strips");
  canvas.width = overlay.width = q.width;
  canvas.height = overlay.height = q.height;
  const ctx = canvas.getContext("2d");
  const image = ctx.createImageData(q.width, q.height);
  for (let i = 3; i < image.data.length; i += 4) image.data[i] = 255;
  ctx.putImageData(image, 0, 0);
  picture = {id, width: q.width, height: q.height, revision: 0, image, done: false};
  pullRows();
  drawStrips();
}

// The rows changed since the last revision: 4 bytes of row number, then the row's RGB.
async function pullRows() {
  const p = picture;
  if (!p || p.done || p.busy) return;
  p.busy = true;
  try {
    const q = lastRequests.find((r) => r.id === p.id);
    const ended = q && q.outcome !== "working";
    const r = await api(`/requests/${p.id}/rows?since=${p.revision}`);
    if (!r.ok) return;
    const bytes = new Uint8Array(await r.arrayBuffer());
    const rowBytes = 4 + 3 * p.width;
    for (let at = 0; at + rowBytes <= bytes.length; at += rowBytes) {
      const y = bytes[at] | (bytes[at + 1] << 8) | (bytes[at + 2] << 16) | (bytes[at + 3] << 24);
      let o = 4 * y * p.width;
      for (let i = at + 4; i < at + rowBytes; i += 3, o += 4) {
        p.image.data[o] = bytes[i]; p.image.data[o + 1] = bytes[i + 1]; p.image.data[o + 2] = bytes[i + 2];
      }
    }
    p.revision = Number(r.headers.get("X-Dryx-Revision"));
    if (bytes.length > 0 && picture === p) $("picture").getContext("2d").putImageData(p.image, 0, 0);
    // Two empty pulls after the end (the server compares at most every 100 ms, the pulls are
    // 400 ms apart), then the picture is whole.
    p.quiet = ended && bytes.length === 0 ? (p.quiet || 0) + 1 : 0;
    if (p.quiet >= 2) p.done = true;
    $("picture").dataset.revision = p.revision;
    $("picture").dataset.done = p.done ? "1" : "0";
  } finally {
    p.busy = false;
  }
}

// The strips over the picture, drawn at the size the picture is shown at, each with its slave.
function drawStrips() {
  const overlay = $("strips");
  const q = lastRequests.find((r) => r.id === chosen);
  const ctx = overlay.getContext("2d");
  ctx.clearRect(0, 0, overlay.width, overlay.height);
  if (!q || !$("show-strips").checked || q.width === 0) return;
  // The overlay keeps the picture's proportions at a multiple of its size, so that the page
  // scales both alike; `px` is one pixel as shown.
  const k = Math.max(1, Math.ceil(($("picture").clientWidth || q.width) * (window.devicePixelRatio || 1) / q.width));
  if (overlay.width !== q.width * k || overlay.height !== q.height * k) {
    overlay.width = q.width * k;
    overlay.height = q.height * k;
  }
  const sx = k, sy = k;
  const px = overlay.width / ($("picture").clientWidth || overlay.width);
  ctx.font = `${Math.round(12 * px)}px sans-serif`;
  ctx.lineWidth = 2 * px;
  for (const s of q.parts.concat(q.strips)) {
    const live = q.strips.includes(s);
    const x = s.x_begin * sx, y = s.y_begin * sy, w = (s.x_end - s.x_begin) * sx;
    const h = Math.max(1, s.rows_received - s.y_begin) * sy;
    ctx.strokeStyle = live ? "#ff0" : "#0cf";
    ctx.strokeRect(x + px, y + px, w - 2 * px, h - 2 * px);
    ctx.save();
    ctx.beginPath();
    ctx.rect(x, y, w, h);
    ctx.clip();
    ctx.fillStyle = "rgba(0, 0, 0, 0.6)";
    ctx.fillRect(x + 2 * px, y + 2 * px, ctx.measureText(s.slave).width + 6 * px, 16 * px);
    ctx.fillStyle = ctx.strokeStyle;
    ctx.fillText(s.slave, x + 5 * px, y + 14 * px);
    ctx.restore();
  }
}

async function submit(e) {
  e.preventDefault();
  const form = new FormData($("submit"));
  const answer = await api("/requests", {method: "POST", body: form});
  const body = await answer.json();
  text($("submit-result"), answer.ok ? `Request ${body.id} accepted.` : body.message);
  if (answer.ok) {
    $("submit").querySelector("input[type=file]").value = "";
    chosen = 0;
    await refreshRequests();
    choose(body.id);
  }
}

let pending = null;
function soon() {
  if (pending) return;
  pending = setTimeout(async () => { pending = null; if (await refreshFarm()) await refreshRequests(); }, 150);
}

async function start() {
  const allowed = await refreshFarm();
  $("submit").addEventListener("submit", submit);
  $("show-strips").addEventListener("change", drawStrips);
  $("call").onclick = () => api("/call", {method: "POST"}).then(soon);
  if (!allowed) return;
  await refreshRequests();
  const events = new EventSource("/api/v1/events");
  for (const name of ["slave-arrived", "slave-failed", "slave-resting", "slave-state",
                      "request-accepted", "request-progress", "request-ended"]) {
    events.addEventListener(name, soon);
  }
  events.addEventListener("request-ended", refreshHistory);
  refreshHistory();
  setInterval(soon, 1000);
  setInterval(pullRows, 400);
}
start();
