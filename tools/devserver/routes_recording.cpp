// Screen recording uploads: the start request that says how the bytes travel, the chunks sent
// to the server itself, the whole-file PUT to a storage address (served here too, under
// "/storage/<id>"), and the done request that puts the file together.
//
// Everything lives in the server's shared `state()["recording"]` (under `mutex()`), so a test
// can change it between requests:
//   "kind":     "server" (default) or "put": the kind the start request answers
//   "reply":    an object merged into every start reply: "chunkSize" (none by default, so
//               the agent chooses), "chunks", "returnsDriveId", "headers", another "kind"...
//   "putReply": the body that the storage PUT answers; by default {"id": "drive-<id>"}
//   "uploads":  {id: {"start": the start body, "chunks": {"<i>": bytes}, "storage": bytes,
//                "storageType": the PUT's Content-Type, "driveId", "file": bytes, "done": bool}}
//               where bytes are JSON binary values; "file" is the whole file put together by
//               the done request
//   "nextId":   the number of the next upload id ("up-<n>")
// Faults (400, 409, 507...) are scripted with `DevServer::set_fault` on the exact paths.

#include <string>

#include "devserver/devserver.h"
#include "devserver/routes.h"

namespace pm::dev {

namespace {

Json& recording_state(DevServer& server) {
  Json& st = server.state();
  if (!st.contains("recording") || !st["recording"].is_object()) {
    st["recording"] = Json{{"kind", "server"}, {"uploads", Json::object()}, {"nextId", 1}};
  }
  Json& rec = st["recording"];
  if (!rec.contains("uploads") || !rec["uploads"].is_object()) rec["uploads"] = Json::object();
  if (!rec.contains("nextId") || !rec["nextId"].is_number_integer()) rec["nextId"] = 1;
  return rec;
}

Json binary_of(const std::string& bytes) {
  return Json::binary(std::vector<std::uint8_t>(bytes.begin(), bytes.end()));
}

// Upload requests are few and large: each connection is closed after its answer instead of
// being kept for more.
DevServer::Handler closing(DevServer::Handler handler) {
  return [handler = std::move(handler)](const httplib::Request& req, httplib::Response& res) {
    handler(req, res);
    res.set_header("Connection", "close");
  };
}

}  // namespace

void add_recording_routes(DevServer& server) {
  server.route(
      "POST", "/api/agent/recording/start",
      closing([&server](const httplib::Request& req, httplib::Response& res) {
        if (!signed_in(req, res)) return;
        const Json body = parse_json(req.body).value_or(Json());
        const Json* size = json_get(body, "size");
        if (size == nullptr || !size->is_number_integer()) {
          return reply_json(res, Json{{"error", "size required"}}, 400);
        }
        std::lock_guard lock(server.mutex());
        Json& rec = recording_state(server);
        const std::string id = "up-" + std::to_string(rec["nextId"].get<std::int64_t>());
        rec["nextId"] = rec["nextId"].get<std::int64_t>() + 1;
        rec["uploads"][id] = Json{{"start", body}, {"chunks", Json::object()}, {"done", false}};

        Json reply{{"id", id}, {"kind", json_string(rec, "kind", "server")}};
        if (reply["kind"] != "server") {
          const std::string host = req.get_header_value("Host");
          reply["url"] = "http://" + host + "/storage/" + id;
        }
        if (const Json* extra = json_get(rec, "reply"); extra != nullptr && extra->is_object()) {
          for (const auto& [k, v] : extra->items())
            reply[k] = v;
        }
        reply_json(res, reply);
      }));

  server.route(
      "PUT", R"(/api/agent/recording/([^/]+)/chunk)",
      closing([&server](const httplib::Request& req, httplib::Response& res) {
        if (!signed_in(req, res)) return;
        const std::string id = req.matches[1];
        const std::string i = req.get_param_value("i");
        if (i.empty() || i.size() > 18 || i.find_first_not_of("0123456789") != std::string::npos) {
          return reply_json(res, Json{{"error", "bad chunk index"}}, 400);
        }
        std::lock_guard lock(server.mutex());
        Json& uploads = recording_state(server)["uploads"];
        if (!uploads.contains(id)) {
          return reply_json(res, Json{{"error", "Not found"}}, 404);
        }
        uploads[id]["chunks"][std::to_string(std::stoull(i))] = binary_of(req.body);
        reply_json(res, Json{{"ok", true}});
      }));

  server.route("PUT", R"(/storage/([^/]+))",
               closing([&server](const httplib::Request& req, httplib::Response& res) {
                 const std::string id = req.matches[1];
                 std::lock_guard lock(server.mutex());
                 Json& rec = recording_state(server);
                 Json& uploads = rec["uploads"];
                 if (!uploads.contains(id))
                   return reply_json(res, Json{{"error", "Not found"}}, 404);
                 uploads[id]["storage"] = binary_of(req.body);
                 uploads[id]["storageType"] = req.get_header_value("Content-Type");
                 if (const Json* put_reply = json_get(rec, "putReply")) {
                   reply_json(res, *put_reply);
                 } else {
                   reply_json(res, Json{{"id", "drive-" + id}});
                 }
               }));

  server.route("POST", R"(/api/agent/recording/([^/]+)/done)",
               closing([&server](const httplib::Request& req, httplib::Response& res) {
                 if (!signed_in(req, res)) return;
                 const std::string id = req.matches[1];
                 const Json body = parse_json(req.body).value_or(Json());
                 std::lock_guard lock(server.mutex());
                 Json& uploads = recording_state(server)["uploads"];
                 if (!uploads.contains(id)) {
                   return reply_json(res, Json{{"error", "Not found"}}, 404);
                 }
                 Json& up = uploads[id];
                 std::vector<std::uint8_t> file;
                 if (up.contains("storage")) {
                   file = up["storage"].get_binary();
                 } else {
                   const Json& chunks = up["chunks"];
                   for (std::size_t i = 0; i < chunks.size(); ++i) {
                     const std::string key = std::to_string(i);
                     if (!chunks.contains(key)) {
                       return reply_json(res, Json{{"error", "missing chunk " + key}}, 400);
                     }
                     const auto& part = chunks[key].get_binary();
                     file.insert(file.end(), part.begin(), part.end());
                   }
                 }
                 up["file"] = Json::binary(std::move(file));
                 up["driveId"] = json_get(body, "driveId") != nullptr ? body["driveId"] : Json();
                 up["done"] = true;
                 reply_json(res, Json{{"ok", true}});
               }));
}

}  // namespace pm::dev
