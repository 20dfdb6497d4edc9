// The console of the development server: a page at "/dev" that shows what the agent sent
// (screenshots, uploaded recordings, live frames, the tracking state) and lets a developer play
// the company and the manager: turn recording on or off in the policy, and watch the live view.
//
//   GET  /dev                  the page
//   GET  /dev/summary          what the page shows, as JSON (no image bytes)
//   GET  /dev/screenshot?i=N   the bytes of screenshot N (0 is the first received)
//   GET  /dev/recording?id=ID  the whole file of a finished upload
//   GET  /dev/live/frame       the last live frame that carried a picture
//   POST /dev/live             {"watch": bool}: a manager starts or stops watching
//   POST /dev/config           a JSON merge patch for the policy, e.g. {"recording": {"on": true}}
//
// Like "/dev/tracking", these answer without a token: they are the server's own back office.

#include <string>

#include "devserver/devserver.h"
#include "devserver/routes.h"

namespace pm::dev {

namespace {

constexpr const char* kPage = R"html(<!doctype html>
<html lang="en">
<head>
<meta charset="utf-8">
<title>Pellomatic development server</title>
<style>
  body { font: 14px/1.45 system-ui, sans-serif; margin: 24px; color: #1d1b26; background: #f6f5fa; }
  h1 { font-size: 20px; margin: 0 0 16px; }
  h2 { font-size: 15px; margin: 0 0 10px; }
  section { background: #fff; border-radius: 10px; padding: 16px; margin-bottom: 16px;
            box-shadow: 0 1px 3px rgba(0, 0, 0, .08); }
  button { font: inherit; padding: 6px 14px; border-radius: 6px; border: 1px solid #7c5cff;
           background: #7c5cff; color: #fff; cursor: pointer; }
  button.off { background: #fff; color: #7c5cff; }
  .muted { color: #6b6780; }
  .grid { display: flex; flex-wrap: wrap; gap: 12px; }
  figure { margin: 0; width: 240px; }
  figure img { width: 240px; border: 1px solid #ddd; border-radius: 4px; display: block; }
  figcaption { font-size: 12px; color: #6b6780; }
  #live img { max-width: 100%; border: 1px solid #ddd; border-radius: 4px; }
  table { border-collapse: collapse; }
  td, th { padding: 4px 12px 4px 0; text-align: left; }
  pre { margin: 0; white-space: pre-wrap; }
</style>
</head>
<body>
<h1>Pellomatic development server</h1>
<section>
  <h2>Policy</h2>
  <p>Recording: <strong id="rec-state">…</strong> <button id="rec-toggle">…</button></p>
  <p class="muted" id="rec-detail"></p>
  <p class="muted">The agent reads the policy with each activity sample (every 15 seconds).</p>
</section>
<section id="live">
  <h2>Live view</h2>
  <p><button id="watch-toggle">…</button> <span class="muted" id="live-detail"></span></p>
  <img id="live-frame" alt="" hidden>
</section>
<section>
  <h2>Screenshots <span class="muted" id="shot-count"></span></h2>
  <p class="muted" id="no-shots">None yet.</p>
  <div class="grid" id="shots"></div>
</section>
<section>
  <h2>Recordings</h2>
  <table><thead><tr><th>Upload</th><th>Quality</th><th>Active</th><th>Size</th><th>State</th>
  </tr></thead><tbody id="recordings"></tbody></table>
</section>
<section>
  <h2>Tracking</h2>
  <pre id="tracking"></pre>
</section>
<script>
"use strict";
let last = null;
let shownShots = -1;
let shownFrame = -1;

async function post(path, body) {
  await fetch(path, { method: "POST", headers: { "Content-Type": "application/json" },
                      body: JSON.stringify(body) });
  refresh();
}

function text(tag, value) {
  const el = document.createElement(tag);
  el.textContent = value;
  return el;
}

function show(s) {
  last = s;
  const rec = s.recording || {};
  document.getElementById("rec-state").textContent = rec.on ? "on" : "off";
  const toggle = document.getElementById("rec-toggle");
  toggle.textContent = rec.on ? "Turn off" : "Turn on";
  toggle.className = rec.on ? "off" : "";
  document.getElementById("rec-detail").textContent =
    `mode ${rec.mode}, quality ${rec.quality}, ${rec.fps} fps, live view ${rec.live ? "allowed" : "not allowed"}`;

  const live = s.live;
  const watch = document.getElementById("watch-toggle");
  watch.textContent = live.watch ? "Stop watching" : "Watch";
  watch.className = live.watch ? "off" : "";
  document.getElementById("live-detail").textContent =
    `${live.frames} ${live.frames === 1 ? "frame" : "frames"} received` +
    (live.lastState ? `, last: ${live.lastState}` : "");
  const img = document.getElementById("live-frame");
  if (live.pictures > 0 && live.pictures !== shownFrame) {
    shownFrame = live.pictures;
    img.src = `/dev/live/frame?n=${live.pictures}`;
    img.hidden = false;
  }

  document.getElementById("shot-count").textContent = `(${s.screenshots.length})`;
  document.getElementById("no-shots").hidden = s.screenshots.length > 0;
  if (s.screenshots.length !== shownShots) {
    shownShots = s.screenshots.length;
    const grid = document.getElementById("shots");
    grid.replaceChildren();
    s.screenshots.slice().reverse().slice(0, 24).forEach((shot) => {
      const fig = document.createElement("figure");
      const img = document.createElement("img");
      img.src = `/dev/screenshot?i=${shot.index}`;
      img.alt = `screenshot ${shot.index}`;
      const link = document.createElement("a");
      link.href = img.src;
      link.target = "_blank";
      link.append(img);
      fig.append(link, text("figcaption",
        `${new Date(shot.receivedAt).toLocaleTimeString()} · activity ${shot.act} · ${Math.round(shot.size / 1024)} KB`));
      grid.append(fig);
    });
  }

  const body = document.getElementById("recordings");
  body.replaceChildren();
  if (s.recordings.length === 0) {
    const row = document.createElement("tr");
    const cell = text("td", "None yet: a recording is uploaded when its file ends.");
    cell.colSpan = 5;
    cell.className = "muted";
    row.append(cell);
    body.append(row);
  }
  s.recordings.forEach((r) => {
    const row = document.createElement("tr");
    const name = document.createElement("td");
    if (r.done) {
      const a = text("a", r.id);
      a.href = `/dev/recording?id=${encodeURIComponent(r.id)}`;
      name.append(a);
    } else {
      name.textContent = r.id;
    }
    row.append(name, text("td", r.quality), text("td", `${Math.round(r.activeMs / 1000)} s`),
               text("td", `${Math.round(r.size / 1024)} KB`), text("td", r.done ? "uploaded" : "in progress"));
    body.append(row);
  });

  document.getElementById("tracking").textContent = JSON.stringify(s.tracking, null, 2);
}

async function refresh() {
  try {
    const reply = await fetch("/dev/summary");
    show(await reply.json());
  } catch (e) {
    document.getElementById("rec-state").textContent = "server not answering";
  }
}

document.getElementById("rec-toggle").onclick = () =>
  post("/dev/config", { recording: { on: !(last && last.recording && last.recording.on) } });
document.getElementById("watch-toggle").onclick = () =>
  post("/dev/live", { watch: !(last && last.live.watch) });
refresh();
setInterval(refresh, 2000);
</script>
</body>
</html>
)html";

std::string bytes_text(const Json& value) {
  if (!value.is_binary()) return {};
  const auto& bytes = value.get_binary();
  return std::string(bytes.begin(), bytes.end());
}

Json summary(Json& st) {
  Json shots = Json::array();
  if (st["screenshots"].is_array()) {
    std::size_t i = 0;
    for (const Json& shot : st["screenshots"]) {
      const Json& fields = shot.contains("fields") ? shot["fields"] : Json::object();
      shots.push_back(Json{{"index", i++},
                           {"size", shot.value("size", 0)},
                           {"act", fields.value("act", "")},
                           {"receivedAt", shot.value("receivedAt", 0)}});
    }
  }
  Json recordings = Json::array();
  const Json& rec = st["recording"];
  if (rec.is_object() && rec.contains("uploads") && rec["uploads"].is_object()) {
    for (const auto& [id, upload] : rec["uploads"].items()) {
      const Json& start = upload.contains("start") ? upload["start"] : Json::object();
      recordings.push_back(Json{{"id", id},
                                {"quality", start.value("quality", "")},
                                {"activeMs", start.value("activeMs", 0)},
                                {"size", start.value("size", 0)},
                                {"done", upload.value("done", false)}});
    }
  }
  Json live{{"watch", false}, {"frames", 0}, {"pictures", 0}};
  const Json& l = st["live"];
  if (l.is_object()) {
    live["watch"] = l.value("watch", false);
    if (l.contains("frames") && l["frames"].is_array() && !l["frames"].empty()) {
      live["frames"] = l["frames"].size();
      live["lastState"] = l["frames"].back().value("state", "");
    }
    live["pictures"] = l.value("pictures", 0);
  }
  Json policy = Json::object();
  if (st["config"].is_object() && st["config"].contains("recording")) {
    policy = st["config"]["recording"];
  }
  return Json{{"screenshots", shots},
              {"recordings", recordings},
              {"live", live},
              {"recording", policy},
              {"tracking", st["tracking"]}};
}

void reply_bytes(httplib::Response& res, const std::string& bytes, const char* type) {
  if (bytes.empty()) {
    reply_json(res, Json{{"error", "Not found"}}, 404);
    return;
  }
  res.set_content(bytes, type);
  res.set_header("Cache-Control", "no-store");
}

}  // namespace

void add_console_routes(DevServer& server) {
  server.route("GET", "/dev", [](const httplib::Request&, httplib::Response& res) {
    res.set_content(kPage, "text/html; charset=utf-8");
  });

  server.route("GET", "/dev/summary", [&server](const httplib::Request&, httplib::Response& res) {
    Json body;
    {
      std::lock_guard lock(server.mutex());
      body = summary(server.state());
    }
    reply_json(res, body);
  });

  server.route("GET", "/dev/screenshot",
               [&server](const httplib::Request& req, httplib::Response& res) {
                 std::string bytes;
                 const std::string index = req.get_param_value("i");
                 {
                   std::lock_guard lock(server.mutex());
                   const Json& shots = server.state()["screenshots"];
                   char* end = nullptr;
                   const unsigned long i = std::strtoul(index.c_str(), &end, 10);
                   if (!index.empty() && *end == '\0' && shots.is_array() && i < shots.size() &&
                       shots[i].contains("image")) {
                     bytes = bytes_text(shots[i]["image"]);
                   }
                 }
                 reply_bytes(res, bytes, "image/jpeg");
               });

  server.route("GET", "/dev/recording",
               [&server](const httplib::Request& req, httplib::Response& res) {
                 std::string bytes;
                 const std::string id = req.get_param_value("id");
                 {
                   std::lock_guard lock(server.mutex());
                   const Json& rec = server.state()["recording"];
                   if (rec.is_object() && rec.contains("uploads") && rec["uploads"].contains(id) &&
                       rec["uploads"][id].contains("file")) {
                     bytes = bytes_text(rec["uploads"][id]["file"]);
                   }
                 }
                 reply_bytes(res, bytes, "video/mp4");
               });

  server.route("GET", "/dev/live/frame",
               [&server](const httplib::Request&, httplib::Response& res) {
                 std::string bytes;
                 {
                   std::lock_guard lock(server.mutex());
                   const Json& live = server.state()["live"];
                   if (live.is_object() && live.contains("frames") && live["frames"].is_array()) {
                     const Json& frames = live["frames"];
                     for (auto it = frames.rbegin(); it != frames.rend() && bytes.empty(); ++it) {
                       if (it->contains("image")) bytes = bytes_text((*it)["image"]);
                     }
                   }
                 }
                 reply_bytes(res, bytes, "image/jpeg");
               });

  server.route("POST", "/dev/live", [&server](const httplib::Request& req, httplib::Response& res) {
    const Json body = Json::parse(req.body, nullptr, false);
    if (!body.is_object() || !body.contains("watch") || !body["watch"].is_boolean()) {
      reply_json(res, Json{{"error", "Expected {\"watch\": true or false}"}}, 400);
      return;
    }
    {
      std::lock_guard lock(server.mutex());
      server.state()["live"]["watch"] = body["watch"];
    }
    reply_json(res, Json{{"ok", true}});
  });

  server.route("POST", "/dev/config",
               [&server](const httplib::Request& req, httplib::Response& res) {
                 const Json patch = Json::parse(req.body, nullptr, false);
                 if (!patch.is_object()) {
                   reply_json(res, Json{{"error", "Expected a JSON object"}}, 400);
                   return;
                 }
                 Json config;
                 {
                   std::lock_guard lock(server.mutex());
                   server.state()["config"].merge_patch(patch);
                   config = server.state()["config"];
                 }
                 reply_json(res, config);
               });
}

}  // namespace pm::dev
