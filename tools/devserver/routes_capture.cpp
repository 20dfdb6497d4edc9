// Screenshots and the live view. What arrives is kept in state():
//   "screenshots": one object per upload: "fields" (every text part by name), "filename",
//                  "contentType", "size", "image" (the file bytes, a JSON binary value),
//                  "receivedAt" (real time, ms since the epoch) and "person" (the sender's key
//                  in the work model);
//   "live": "watch" (bool), "viewers" (any JSON) and, when present, "quality" (text) are what
//           GET /api/agent/live answers (tests set them); "frames" lists every POST to
//           /api/agent/live/frame as {"state", "contentType", "size", "image"}; only the last
//           30 frames keep their "image", so that a long watch does not fill the memory;
//           "pictures" counts the frames that came with one.

#include "devserver/devserver.h"
#include "devserver/routes.h"
#include "devserver/work_model.h"

namespace pm::dev {

namespace {

constexpr std::size_t kFramesWithImages = 30;

Json bytes_of(const std::string& text) {
  return Json::binary(std::vector<std::uint8_t>(text.begin(), text.end()));
}

Json& live_state(DevServer& server) {
  Json& live = server.state()["live"];
  if (!live.is_object()) live = Json::object();
  if (!live.contains("watch")) live["watch"] = false;
  if (!live.contains("viewers")) live["viewers"] = Json::array();
  if (!live.contains("frames") || !live["frames"].is_array()) live["frames"] = Json::array();
  return live;
}

}  // namespace

void add_capture_routes(DevServer& server) {
  {
    std::lock_guard lock(server.mutex());
    server.state()["screenshots"] = Json::array();
    live_state(server);
  }

  server.route("POST", "/api/agent/screenshot",
               [&server](const httplib::Request& req, httplib::Response& res) {
                 if (!signed_in(req, res)) return;
                 if (!req.is_multipart_form_data() || !req.has_file("shot")) {
                   reply_json(res, Json{{"error", "No screenshot"}}, 400);
                   return;
                 }
                 Json shot = Json::object();
                 Json fields = Json::object();
                 for (const auto& [name, part] : req.files) {
                   if (name == "shot") {
                     shot["filename"] = part.filename;
                     shot["contentType"] = part.content_type;
                     shot["size"] = part.content.size();
                     shot["image"] = bytes_of(part.content);
                   } else {
                     fields[name] = part.content;
                   }
                 }
                 // A screenshot sent from the offline queue names its capture time.
                 const std::int64_t now = clock_now_ms();
                 std::int64_t taken = now;
                 try {
                   if (fields.contains("at")) taken = std::stoll(fields["at"].get<std::string>());
                 } catch (...) {
                   taken = now;
                 }
                 shot["fields"] = fields;
                 shot["receivedAt"] = real_now_ms();
                 {
                   std::lock_guard lock(server.mutex());
                   Json& st = server.state();
                   shot["person"] = person_key(st, req);
                   note_shot(sender(st, req, now), taken);
                   st["screenshots"].push_back(shot);
                 }
                 reply_json(res, Json{{"ok", true}});
               });

  server.route("GET", "/api/agent/live",
               [&server](const httplib::Request& req, httplib::Response& res) {
                 if (!signed_in(req, res)) return;
                 Json answer = Json::object();
                 {
                   std::lock_guard lock(server.mutex());
                   const Json& live = live_state(server);
                   answer["watch"] = live["watch"];
                   answer["viewers"] = live["viewers"];
                   if (live.contains("quality")) answer["quality"] = live["quality"];
                 }
                 reply_json(res, answer);
               });

  server.route("POST", "/api/agent/live/frame",
               [&server](const httplib::Request& req, httplib::Response& res) {
                 if (!signed_in(req, res)) return;
                 Json frame{{"state", req.get_param_value("state")},
                            {"contentType", req.get_header_value("Content-Type")},
                            {"size", req.body.size()}};
                 if (!req.body.empty()) frame["image"] = bytes_of(req.body);
                 bool watch = false;
                 {
                   std::lock_guard lock(server.mutex());
                   Json& live = live_state(server);
                   Json& frames = live["frames"];
                   frames.push_back(frame);
                   if (frames.size() > kFramesWithImages) {
                     frames[frames.size() - kFramesWithImages - 1].erase("image");
                   }
                   if (!req.body.empty()) live["pictures"] = live.value("pictures", 0) + 1;
                   watch = live["watch"].is_boolean() && live["watch"].get<bool>();
                 }
                 reply_json(res, Json{{"ok", true}, {"watch", watch}});
               });
}

}  // namespace pm::dev
