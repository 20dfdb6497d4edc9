// The console of the development server: a page at "/dev" that shows what the agent sent
// (screenshots, uploaded recordings, live frames, each person's working day) and lets a
// developer play the company and the manager: answer browser sign-ins, turn recording on or off
// in the policy, and watch the live view.
//
//   GET  /dev                  the page
//   GET  /dev/summary          what the page shows, as JSON (no image bytes)
//   POST /dev/link             {"code", "decision": "approve" | "deny", "email"}: answers a
//                              browser sign-in as its link page does
//   POST /dev/person           {"person", "paused"}: the dashboard pauses or resumes one person
//   GET  /dev/screenshot?i=N   the bytes of screenshot N (0 is the first received)
//   GET  /dev/recording?id=ID  the whole file of a finished upload
//   GET  /dev/live/frame       the last live frame that carried a picture
//   POST /dev/live             {"watch": bool}: a manager starts or stops watching
//   POST /dev/config           a JSON merge patch for the policy, e.g. {"recording": {"on": true}}
//
// Like "/dev/tracking", these answer without a token: they are the server's own back office.

#include <string>

#include "devserver/auth.h"
#include "devserver/devserver.h"
#include "devserver/icon.h"
#include "devserver/routes.h"
#include "devserver/work_model.h"

namespace pm::dev {

namespace {

// The console page served at GET /dev. Its script reads /dev/summary on load, every two seconds
// and after each POST, and redraws from that answer. The screenshot grid shows the newest 24 and
// is rebuilt only when the screenshot count changes. The live image reloads only when "pictures"
// changes; the ?n= value just makes each URL new, since /dev/live/frame reads no parameters. The
// recording button sends a merge patch that flips recording.on as the last summary showed it.
constexpr const char* kPage = R"html(<!doctype html>
<html lang="en">
<head>
<meta charset="utf-8">
<title>Pellomatic development server</title>
<link rel="icon" href="/favicon.svg" type="image/svg+xml">
<style>
  body { font: 14px/1.45 system-ui, sans-serif; margin: 24px; color: #1d1b26; background: #f6f5fa; }
  h1 { font-size: 20px; margin: 0 0 4px; }
  h2 { font-size: 15px; margin: 0 0 10px; }
  h3 { font-size: 14px; margin: 0 0 6px; }
  section { background: #fff; border-radius: 10px; padding: 16px; margin-bottom: 16px;
            box-shadow: 0 1px 3px rgba(0, 0, 0, .08); }
  button { font: inherit; padding: 6px 14px; border-radius: 6px; border: 1px solid #5b5bd6;
           background: #5b5bd6; color: #fff; cursor: pointer; }
  button.off { background: #fff; color: #5b5bd6; }
  select { font: inherit; padding: 5px; }
  .muted { color: #6b6780; }
  .code { font: 600 20px/1.2 ui-monospace, monospace; letter-spacing: .08em; }
  .chip { display: inline-block; padding: 1px 8px; border-radius: 6px; font-size: 12px;
          font-weight: 600; background: #f0f1f5; color: #4a475a; }
  .chip.on { background: #e6f6ef; color: #14744a; }
  .chip.warn { background: #fff4de; color: #8a5a00; }
  .grid { display: flex; flex-wrap: wrap; gap: 12px; }
  .person { border-top: 1px solid #ececf3; padding-top: 12px; margin-top: 12px; }
  .person:first-of-type { border-top: 0; padding-top: 0; margin-top: 0; }
  figure { margin: 0; width: 240px; }
  figure img { width: 240px; border: 1px solid #ddd; border-radius: 4px; display: block; }
  figcaption { font-size: 12px; color: #6b6780; }
  #live img { max-width: 100%; max-height: 420px; border: 1px solid #ddd; border-radius: 4px; }
  table { border-collapse: collapse; }
  td, th { padding: 4px 12px 4px 0; text-align: left; vertical-align: middle; }
</style>
</head>
<body>
<h1>Pellomatic development server</h1>
<p class="muted">Plays the company, the manager and the web dashboard for the agent. Times are this
computer's local time. <span id="clock"></span></p>
<section>
  <h2>Sign-in</h2>
  <table><tbody id="accounts"></tbody></table>
  <h3 style="margin-top:12px">Browser sign-ins waiting for approval</h3>
  <p class="muted" id="no-links">None. Press “Sign in with your browser” in the agent: its code shows here.</p>
  <table><tbody id="links"></tbody></table>
</section>
<section>
  <h2>Tracking</h2>
  <p class="muted" id="no-people">Nobody has signed in yet.</p>
  <div id="people"></div>
  <p class="muted" id="dashboard" hidden></p>
</section>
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
<script>
"use strict";
let last = null;
let shownShots = -1;
let shownFrame = -1;
let shownLinks = "";

async function post(path, body) {
  await fetch(path, { method: "POST", headers: { "Content-Type": "application/json" },
                      body: JSON.stringify(body) });
  refresh();
}

function text(tag, value, className) {
  const el = document.createElement(tag);
  el.textContent = value;
  if (className) el.className = className;
  return el;
}

function time(ms) {
  return ms ? new Date(ms).toLocaleTimeString() : "—";
}

function hm(minutes) {
  const m = Math.max(0, Math.floor(minutes));
  return `${Math.floor(m / 60)}h ${String(m % 60).padStart(2, "0")}m`;
}

function showSignIn(s) {
  const accounts = document.getElementById("accounts");
  accounts.replaceChildren();
  s.signIn.accounts.forEach((a) => {
    const row = document.createElement("tr");
    const how = a.twoStep
      ? "two-step account: browser sign-in only"
      : `password “${a.password}”` + (a.pairingCodes.length
        ? ` · pairing code ${a.pairingCodes.join(", ")} (in the e-mail field, password empty)` : "");
    row.append(text("td", a.name), text("td", a.email), text("td", how, "muted"));
    accounts.append(row);
  });

  const pending = s.signIn.pending;
  document.getElementById("no-links").hidden = pending.length > 0;
  // Rebuilt only when the list changes, so a chosen account is not reset every refresh.
  const key = JSON.stringify(pending);
  if (key === shownLinks) return;
  shownLinks = key;
  const links = document.getElementById("links");
  links.replaceChildren();
  pending.forEach((l) => {
    const row = document.createElement("tr");
    const who = document.createElement("select");
    s.signIn.accounts.forEach((a) => who.append(new Option(`as ${a.name}`, a.email)));
    const approve = text("button", "Approve");
    approve.onclick = () => post("/dev/link", { code: l.code, decision: "approve", email: who.value });
    const deny = text("button", "Deny", "off");
    deny.onclick = () => post("/dev/link", { code: l.code, decision: "deny" });
    const cells = [text("td", l.code, "code"),
                   text("td", `${l.device || "unknown device"}, asked at ${time(l.createdAt)}`, "muted"),
                   document.createElement("td"), document.createElement("td")];
    cells[2].append(who);
    cells[3].append(approve, " ", deny);
    row.append(...cells);
    links.append(row);
  });
}

function showPeople(s) {
  document.getElementById("no-people").hidden = s.people.length > 0;
  const box = document.getElementById("people");
  box.replaceChildren();
  s.people.forEach((p) => {
    const div = document.createElement("div");
    div.className = "person";
    const chip = p.state === "silent" ? [`Agent silent since ${time(p.lastContact)}`, "warn"]
      : p.onBreak ? ["On a break", "on"]
      : p.state === "tracking" ? [`Tracking since ${time(p.since)}`, "on"]
      : p.state === "paused" ? ["Paused", ""] : ["Not started today", ""];
    const head = text("h3", `${p.name} `);
    head.append(text("span", chip[0], `chip ${chip[1]}`));
    if (p.state === "tracking" || p.state === "paused") {
      const pause = p.state === "tracking";
      const button = text("button", pause ? "Pause from the dashboard" : "Resume from the dashboard", "off");
      button.style.marginLeft = "10px";
      button.onclick = () => post("/dev/person", { person: p.key, paused: pause });
      head.append(button);
    }
    const m = p.minutes;
    const today = text("p",
      `Today ${hm(p.trackedSecs / 60)}: active ${m.active} min, AI wait ${m.aiWait} min, ` +
      `idle ${m.idle} min, break ${m.break} min · activity ${p.activity} % · ` +
      `${p.shots} ${p.shots === 1 ? "screenshot" : "screenshots"} · this week ${hm(p.week)}`);
    div.append(head, today);
    if (p.lastBeat) {
      const b = p.lastBeat;
      div.append(text("p", `Last heartbeat ${time(b.at)}: ${b.app || "—"}` +
        (b.site ? ` on ${b.site}` : "") + `, activity ${b.act}` +
        (b.aiWait ? ", waiting on an AI tool" : b.active === false ? ", idle" : ""), "muted"));
    }
    div.append(text("p", "Days: " + p.days.map((d) => {
      const day = new Date(d.date + "T12:00");
      return `${day.toLocaleDateString([], { weekday: "short" })} ${day.getDate()} ${hm(d.tracked)}`;
    }).join(" · "), "muted"));
    box.append(div);
  });
  const dash = document.getElementById("dashboard");
  const keys = Object.keys(s.dashboard);
  dash.hidden = keys.length === 0;
  dash.textContent = keys.length === 0 ? "" : "Set for everyone with POST /dev/tracking: " +
    keys.map((k) => `${k} ${JSON.stringify(s.dashboard[k])}`).join(", ");
}

function show(s) {
  last = s;
  document.getElementById("clock").textContent = `Now ${time(s.now)}.`;
  showSignIn(s);
  showPeople(s);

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
        `${shot.person ? shot.person + " · " : ""}${time(shot.receivedAt)} · activity ${shot.act} · ${Math.round(shot.size / 1024)} KB`));
      grid.append(fig);
    });
  }

  const body = document.getElementById("recordings");
  body.replaceChildren();
  if (s.recordings.length === 0) {
    const row = document.createElement("tr");
    const cell = text("td", "None yet: a recording is uploaded when its file ends.", "muted");
    cell.colSpan = 5;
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
}

async function refresh() {
  try {
    const reply = await fetch("/dev/summary");
    show(await reply.json());
  } catch (e) {
    document.getElementById("clock").textContent = "The server is not answering.";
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

// Turns a JSON binary value, as screenshots, frames and uploads store their bytes, back into a
// byte string. Any other type gives an empty string, which reply_bytes answers with 404.
std::string bytes_text(const Json& value) {
  if (!value.is_binary()) return {};
  const auto& bytes = value.get_binary();
  return std::string(bytes.begin(), bytes.end());
}

// When json_int yields no value for the key, the summary shows 0 rather than leaving the field
// out, so the page's arithmetic (size / 1024, activeMs / 1000) always has a number.
std::int64_t int_or_zero(const Json& obj, std::string_view key) {
  return json_int(obj, key).value_or(0);
}

// Builds the /dev/summary answer from the shared state; the caller must hold the server mutex.
// Each section's type is checked before it is read, because tests may store any JSON value under
// these keys. Image and file bytes are left out; only their sizes travel.
Json summary(Json& st) {
  const std::int64_t now = clock_now_ms();
  Json shots = Json::array();
  if (st["screenshots"].is_array()) {
    // i is the position in state()["screenshots"], the same number /dev/screenshot?i= takes, so 0
    // is the first screenshot received.
    std::size_t i = 0;
    for (const Json& shot : st["screenshots"]) {
      const Json* fields = json_get(shot, "fields");
      // The stored person key is looked up in state()["people"]. Its "name" is shown when the
      // person is known; otherwise the raw key is shown, and an empty key gives an empty caption
      // prefix on the page.
      const std::string key = json_string(shot, "person");
      const Json* who = json_get(st["people"], key);
      // "act" is the upload's text part named "act". It is empty when the screenshot came without
      // one or without "fields".
      shots.push_back(Json{{"index", i++},
                           {"size", int_or_zero(shot, "size")},
                           {"act", fields != nullptr ? json_string(*fields, "act") : ""},
                           {"person", who != nullptr ? json_string(*who, "name", key) : key},
                           {"receivedAt", int_or_zero(shot, "receivedAt")}});
    }
  }
  Json recordings = Json::array();
  const Json& rec = st["recording"];
  // Uploads are keyed by their id. The quality, active time and size come from the upload's
  // "start" object, and an upload without one shows empty and zero values. "done" decides whether
  // the page links the id to /dev/recording.
  if (rec.is_object() && rec.contains("uploads") && rec["uploads"].is_object()) {
    for (const auto& [id, upload] : rec["uploads"].items()) {
      const Json& start = upload.contains("start") ? upload["start"] : Json::object();
      recordings.push_back(Json{{"id", id},
                                {"quality", start.value("quality", "")},
                                {"activeMs", int_or_zero(start, "activeMs")},
                                {"size", int_or_zero(start, "size")},
                                {"done", upload.value("done", false)}});
    }
  }
  // Defaults for when "live" is absent or not an object. "frames" counts every frame posted, with
  // or without a picture. "lastState" appears only when at least one frame exists: after three
  // frames, the last posted with state "paused", this gives frames 3 and lastState "paused".
  Json live{{"watch", false}, {"frames", 0}, {"pictures", 0}};
  const Json& l = st["live"];
  if (l.is_object()) {
    live["watch"] = l.value("watch", false);
    if (l.contains("frames") && l["frames"].is_array() && !l["frames"].empty()) {
      live["frames"] = l["frames"].size();
      live["lastState"] = l["frames"].back().value("state", "");
    }
    // The count of frames that carried a picture. It only grows, so the page compares it with the
    // number it last showed and reloads the image on any change.
    live["pictures"] = int_or_zero(l, "pictures");
  }
  // The recording policy is passed on as stored, or as an empty object when config or its
  // "recording" key is missing. The page then prints undefined fields and treats recording as off.
  Json policy = Json::object();
  if (st["config"].is_object() && st["config"].contains("recording")) {
    policy = st["config"]["recording"];
  }
  Json people = Json::array();
  // Each person is shown through person_view, with the whole policy, the breaks and the same "now"
  // used for every person and for the page clock.
  if (st["people"].is_object()) {
    for (const auto& [key, p] : st["people"].items())
      people.push_back(person_view(p, key, st["config"], st["breaks"], now));
  }
  // What a test or a person scripted for the sync's answer, instead of the work model.
  Json dashboard = Json::object();
  // Only the three keys the sync answer can take from state()["tracking"] are copied, and a null
  // counts as not set. The page lists them under the people as values set for everyone.
  if (st["tracking"].is_object()) {
    for (const char* key : {"paused", "tracked", "shots"}) {
      if (const Json* v = json_get(st["tracking"], key); v != nullptr && !v->is_null()) {
        dashboard[key] = *v;
      }
    }
  }
  // "signIn" is not part of this object; the /dev/summary route adds it after the lock is
  // released.
  return Json{
      {"now", now},          {"screenshots", shots}, {"recordings", recordings}, {"live", live},
      {"recording", policy}, {"people", people},     {"dashboard", dashboard}};
}

// Sends stored bytes with the given type. An empty string stands for "nothing stored", so a
// missing item and a zero-length one both get a JSON 404. no-store makes the browser fetch the
// newest bytes each time, which the live frame needs because its URL changes only by a query
// value.
void reply_bytes(httplib::Response& res, const std::string& bytes, const char* type) {
  if (bytes.empty()) {
    reply_json(res, Json{{"error", "Not found"}}, 404);
    return;
  }
  res.set_content(bytes, type);
  res.set_header("Cache-Control", "no-store");
}

}  // namespace

// Registers the back-office routes. None of them calls signed_in, unlike the agent routes in the
// capture and config files.
void add_console_routes(DevServer& server) {
  server.route("GET", "/dev", [](const httplib::Request&, httplib::Response& res) {
    res.set_content(kPage, "text/html; charset=utf-8");
  });

  // The icon of the console and the link page; browsers also ask for /favicon.ico by name.
  for (const char* path : {"/favicon.svg", "/favicon.ico"}) {
    // Both paths answer with the same SVG. It may be cached for a day (86400 seconds), unlike the
    // no-store bytes routes.
    server.route("GET", path, [](const httplib::Request&, httplib::Response& res) {
      res.set_content(kIconSvg, "image/svg+xml");
      res.set_header("Cache-Control", "max-age=86400");
    });
  }

  server.route("POST", "/dev/link", [&server](const httplib::Request& req, httplib::Response& res) {
    // A body that fails to parse becomes a null value. Its "decision" then reads as empty and the
    // request gets 400 rather than reaching decide_link.
    const Json body = parse_json(req.body).value_or(Json());
    const std::string decision = json_string(body, "decision");
    if (decision != "approve" && decision != "deny") {
      reply_json(res, Json{{"error", R"(Expected {"code", "decision": "approve" or "deny"})"}},
                 400);
      return;
    }
    // The e-mail picks the account the sign-in is approved as and falls back to kDevEmail when the
    // body has none. The deny button sends no e-mail, so a denial also carries the fallback.
    const bool done = decide_link(server, json_string(body, "code"), decision == "approve",
                                  json_string(body, "email", kDevEmail));
    // decide_link reports false when no waiting sign-in has this code, for example after it was
    // already answered. That is treated as a conflict (409), not as a malformed request.
    if (!done) {
      reply_json(res, Json{{"error", "No such sign-in is waiting"}}, 409);
      return;
    }
    reply_json(res, Json{{"ok", true}});
  });

  server.route("GET", "/dev/summary", [&server](const httplib::Request&, httplib::Response& res) {
    Json body;
    {
      // The summary is built under the mutex; sign_in_overview receives the server itself and is
      // called only after the lock is released.
      std::lock_guard lock(server.mutex());
      body = summary(server.state());
    }
    body["signIn"] = sign_in_overview(server);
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
                   // strtoul with an end pointer accepts only a whole decimal number. "2" works
                   // when at least three screenshots exist. "", "2x" or an index past the end give
                   // 404. "-1" wraps to a huge value and fails the size check.
                   const unsigned long i = std::strtoul(index.c_str(), &end, 10);
                   if (!index.empty() && *end == '\0' && shots.is_array() && i < shots.size() &&
                       shots[i].contains("image")) {
                     bytes = bytes_text(shots[i]["image"]);
                   }
                 }
                 // The stored contentType is not consulted; every screenshot is sent as JPEG.
                 reply_bytes(res, bytes, "image/jpeg");
               });

  server.route("GET", "/dev/recording",
               [&server](const httplib::Request& req, httplib::Response& res) {
                 std::string bytes;
                 const std::string id = req.get_param_value("id");
                 {
                   std::lock_guard lock(server.mutex());
                   const Json& rec = server.state()["recording"];
                   // The id must name an upload that holds its "file". An upload still in
                   // progress, or one whose file is missing, answers 404.
                   if (rec.is_object() && rec.contains("uploads") && rec["uploads"].contains(id) &&
                       rec["uploads"][id].contains("file")) {
                     bytes = bytes_text(rec["uploads"][id]["file"]);
                   }
                 }
                 // Served as MP4 whatever the upload's quality or mode, the whole file in one
                 // response.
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
                     // Walks from the newest frame back and stops at the first one with "image".
                     // Only the last 30 frames keep their picture and frames posted with an empty
                     // body never get one, so this finds the newest picture among those. When none
                     // is left it gives 404.
                     for (auto it = frames.rbegin(); it != frames.rend() && bytes.empty(); ++it) {
                       if (it->contains("image")) bytes = bytes_text((*it)["image"]);
                     }
                   }
                 }
                 reply_bytes(res, bytes, "image/jpeg");
               });

  server.route("POST", "/dev/live", [&server](const httplib::Request& req, httplib::Response& res) {
    // Parsing with exceptions turned off yields a discarded value on bad input. That value is not
    // an object, so malformed JSON falls into the same 400 as a missing field.
    const Json body = Json::parse(req.body, nullptr, false);
    // "watch" must be a real boolean: {"watch": 1} or {"watch": "true"} is refused. The agent's
    // GET /api/agent/live and each frame reply test this value with is_boolean.
    if (!body.is_object() || !body.contains("watch") || !body["watch"].is_boolean()) {
      reply_json(res, Json{{"error", "Expected {\"watch\": true or false}"}}, 400);
      return;
    }
    {
      std::lock_guard lock(server.mutex());
      // Indexing with operator[] creates "live" if it is absent. The other live keys are filled in
      // later by live_state when the agent's routes next run.
      server.state()["live"]["watch"] = body["watch"];
    }
    reply_json(res, Json{{"ok", true}});
  });

  server.route("POST", "/dev/config",
               [&server](const httplib::Request& req, httplib::Response& res) {
                 // The same exception-free parse as /dev/live. A JSON array or scalar is refused,
                 // so the policy can only be changed by members.
                 const Json patch = Json::parse(req.body, nullptr, false);
                 if (!patch.is_object()) {
                   reply_json(res, Json{{"error", "Expected a JSON object"}}, 400);
                   return;
                 }
                 Json config;
                 {
                   std::lock_guard lock(server.mutex());
                   // RFC 7386 merge patch: nested objects merge, so {"recording": {"on": true}}
                   // changes only that flag, and a null value removes its key. If config was not
                   // an object, it becomes one holding only the patch's non-null members.
                   server.state()["config"].merge_patch(patch);
                   config = server.state()["config"];
                 }
                 // The answer is the whole policy after the patch, copied under the lock so it
                 // matches what the next GET /api/agent/config returns.
                 reply_json(res, config);
               });
}

}  // namespace pm::dev
