/*
 * Holds the whole web interface as one string constant. In the browser, the script polls
 * /api/stats every second and /api/events every two, each once at load as well. The first stats
 * answer that names a stream builds its box, with the live picture and the RTSP address; later
 * answers only rewrite the table in it. The script depends on the JSON keys that the server
 * writes, so page and JSON have to change together.
 */
#include "http/web_page.h"

namespace velkor {

// The string is built on the first call, which the language makes thread-safe for a function's
// static, and later calls return a reference to the same object without copying the page. The text
// is the same for every request: whatever varies, such as stream names, sizes and addresses,
// reaches the browser through the JSON, so nothing is substituted on the server.
const std::string& WebPageHtml() {
  static const std::string kPage = R"HTML(<!DOCTYPE html>
<html lang="en">
<head>
<meta charset="utf-8">
<meta name="viewport" content="width=device-width, initial-scale=1">
<title>tesmora</title>
<style>
  body { font-family: sans-serif; margin: 0; background: #1b1d21; color: #e4e6ea; }
  header { padding: 10px 16px; background: #2a2d33; display: flex; gap: 24px; align-items: baseline; }
  header h1 { font-size: 20px; margin: 0; }
  main { padding: 12px 16px; }
  #streams { display: flex; flex-wrap: wrap; gap: 16px; }
  .stream { background: #2a2d33; padding: 8px; border-radius: 6px; max-width: 100%; }
  .stream img { display: block; width: 480px; max-width: 100%; background: #000; }
  .stream h2 { font-size: 16px; margin: 4px 0; }
  .rtsp { display: flex; gap: 6px; margin-top: 6px; }
  .rtsp input { flex: 1; min-width: 280px; background: #1b1d21; color: #e4e6ea; border: 1px solid #555; }
  table { border-collapse: collapse; margin-top: 6px; font-size: 13px; }
  td, th { padding: 2px 8px; text-align: left; border-bottom: 1px solid #3a3d44; }
  section { margin-top: 16px; }
  #events { font-family: monospace; font-size: 12px; max-height: 260px; overflow-y: auto; }
  .muted { color: #9aa0a8; }
</style>
</head>
<body>
<header><h1>tesmora</h1><span id="input" class="muted">input: ...</span><span id="uptime" class="muted"></span></header>
<main>
  <div id="streams"></div>
  <section><h3>Detection</h3><table id="detection"></table></section>
  <section><h3>Recent events</h3><div id="events" class="muted">none yet</div></section>
</main>
<script>
"use strict";
const built = {};
function text(value) { return value === undefined || value === null ? "" : String(value); }
function cell(row, value) { const td = document.createElement("td"); td.textContent = text(value); row.appendChild(td); }
function rtspAddress(url) { return url.replace("<board-ip>", location.hostname || "127.0.0.1"); }
function buildStream(s) {
  const box = document.createElement("div");
  box.className = "stream";
  const title = document.createElement("h2");
  title.textContent = s.name + " (" + s.role + ", " + s.width + "x" + s.height + ")";
  const img = document.createElement("img");
  img.alt = s.name;
  img.src = "/api/" + encodeURIComponent(s.name) + "/mjpeg?fps=5";
  const rtsp = document.createElement("div");
  rtsp.className = "rtsp";
  const input = document.createElement("input");
  input.readOnly = true;
  input.value = rtspAddress(s.rtsp_url);
  const copy = document.createElement("button");
  copy.textContent = "copy";
  copy.onclick = () => { input.select(); if (navigator.clipboard) navigator.clipboard.writeText(input.value); else document.execCommand("copy"); };
  rtsp.append(input, copy);
  const table = document.createElement("table");
  box.append(title, img, rtsp, table);
  document.getElementById("streams").appendChild(box);
  built[s.name] = table;
}
function showStream(s) {
  if (!built[s.name]) buildStream(s);
  const table = built[s.name];
  table.textContent = "";
  const rows = [["frame rate", s.fps.toFixed(1) + " fps"], ["bitrate", (s.bitrate / 1000).toFixed(0) + " kbit/s"],
                ["RTSP clients", s.clients], ["published", s.published], ["drops", s.drops]];
  for (const [name, value] of rows) { const row = table.insertRow(); cell(row, name); cell(row, value); }
}
async function refreshStats() {
  try {
    const stats = await (await fetch("/api/stats", {cache: "no-store"})).json();
    const i = stats.input;
    document.getElementById("input").textContent = "input: " + i.source + " " + i.location + " " + i.codec + " " +
        i.width + "x" + i.height + " @ " + i.fps.toFixed(1) + " fps, reconnects " + i.reconnects;
    document.getElementById("uptime").textContent = "up " + Math.round(stats.uptime_s) + " s";
    for (const s of stats.streams) showStream(s);
    const d = stats.detection;
    const table = document.getElementById("detection");
    table.textContent = "";
    const rows = [["model", d.model || "(none)"], ["mean inference", d.mean_inference_ms.toFixed(1) + " ms"],
                  ["detections per second", d.detections_per_s.toFixed(2)],
                  ["match hit rate", (100 * d.match_hit_rate).toFixed(1) + " %"]];
    for (const [name, value] of rows) { const row = table.insertRow(); cell(row, name); cell(row, value); }
  } catch (e) { document.getElementById("uptime").textContent = "no answer from tesmora"; }
}
async function refreshEvents() {
  try {
    const events = await (await fetch("/api/events", {cache: "no-store"})).json();
    const list = document.getElementById("events");
    if (events.length === 0) { list.textContent = "none yet"; return; }
    list.textContent = "";
    for (const e of events) {
      const line = document.createElement("div");
      line.textContent = new Date(e.frame_time * 1000).toLocaleTimeString() + "  " + e.type + "  #" + e.id + " " +
          e.label + " " + Number(e.score).toFixed(2) + "  [" + e.box.join(", ") + "]";
      list.appendChild(line);
    }
  } catch (e) { /* the stats line says when tesmora does not answer */ }
}
refreshStats(); refreshEvents();
setInterval(refreshStats, 1000);
setInterval(refreshEvents, 2000);
</script>
</body>
</html>
)HTML";
  // An exception in refreshStats, even from a missing number in the JSON, shows as "no answer from
  // tesmora", while refreshEvents keeps the list it had. Event times are multiplied by 1000
  // because JavaScript dates count milliseconds.
  return kPage;
}

}  // namespace velkor
