// A stand-in Navidrome for the editor's tests and benchmark, speaking the Subsonic methods the
// edit endpoint uses; its index, after a scan, shows the music files' own tags (read by mutagen).
#pragma once

#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/child_process.h"
#include "base/files.h"
#include "base/json.h"
#include "base/url_text.h"
#include "net/http_server.h"
#include "net/listen.h"

namespace tavlin::testing {

// A stand-in Navidrome speaking the Subsonic methods the editor uses, with its index read from
// the music files on disk (as a scan would), and switches for what a real server may do.
class FakeNavidrome {
 public:
  struct Song {
    std::string serverPath;  // as the server reports it
    std::string diskPath;
    std::string albumId = "al-1";
    bool video = false;
    std::string title = "Indexed Title", artist = "Indexed Artist", album = "Indexed Album";
  };
  std::map<std::string, bool> users = {{"admin", true}, {"guest", false}};
  std::map<std::string, Song> songs;
  std::optional<std::string> servedBytes;  // download serves these instead of the file
  bool scanCatchesUp = true;
  std::string otherId;  // getSong answers with this id instead, when set

  FakeNavidrome() : server_({}, [this](const net::HttpRequest& r) { return answer(r); }) {
    auto fd = net::listenLoopback();
    origin_ = "http://" + net::localAddress(fd->get());
    thread_ = std::thread([this, fd = fd->release()] { server_.serve(fd); });
  }
  ~FakeNavidrome() {
    server_.close();
    thread_.join();
  }
  const std::string& origin() const { return origin_; }
  std::vector<std::string> calls() {
    std::lock_guard lock(mu_);
    return calls_;
  }

 private:
  static net::HttpResponse envelope(Json body, bool ok = true, int code = 0) {
    body["status"] = ok ? "ok" : "failed";
    body["version"] = "1.16.1";
    body["type"] = "navidrome";
    body["serverVersion"] = "0.65.0";
    if (!ok) body["error"] = {{"code", code}, {"message", "error"}};
    net::HttpResponse r;
    r.headers.add("Content-Type", "application/json");
    r.body = Json({{"subsonic-response", body}}).dump();
    return r;
  }

  net::HttpResponse answer(const net::HttpRequest& r) {
    std::map<std::string, std::string> form;
    size_t at = 0;
    while (at <= r.body.size()) {
      const size_t end = std::min(r.body.find('&', at), r.body.size());
      const std::string pair = r.body.substr(at, end - at);
      const size_t eq = pair.find('=');
      if (eq != std::string::npos) form[pair.substr(0, eq)] = percentDecode(pair.substr(eq + 1)).value_or("");
      at = end + 1;
    }
    const std::string method = r.target.substr(6, r.target.size() - 11);  // "/rest/" … ".view"
    std::lock_guard lock(mu_);
    calls_.push_back(method);
    if (form["f"] != "json" || form["c"] != "tavlin-connect-editor" || form["t"].size() != 32 || !users.contains(form["u"])) {
      return envelope(Json::object(), false, 40);
    }
    if (method == "getUser") {
      return envelope({{"user", {{"username", form["username"]}, {"adminRole", users[form["username"]]}}}});
    }
    if (method == "startScan") {
      scanned_ = scanCatchesUp;
      return envelope({{"scanStatus", {{"scanning", true}}}});
    }
    const auto song = songs.find(form["id"]);
    if (method == "getSong") {
      if (song == songs.end() || (scanned_ && !std::filesystem::exists(song->second.diskPath))) return envelope(Json::object(), false, 70);
      return envelope({{"song", songJson(song->first, song->second)}});
    }
    if (method == "download" && song != songs.end()) {
      net::HttpResponse r2;
      r2.body = servedBytes.value_or(readFile(song->second.diskPath, size_t{1} << 30).value_or(""));
      return r2;
    }
    if (method == "getAlbum") return envelope(Json::object(), false, 70);
    return envelope(Json::object(), false, 70);
  }

  Json songJson(const std::string& id, const Song& s) {
    Json j = {{"id", otherId.empty() ? id : otherId}, {"path", s.serverPath}, {"albumId", s.albumId}, {"isDir", false},
              {"isVideo", s.video}, {"title", s.title}, {"artist", s.artist}, {"album", s.album}};
    if (scanned_) {
      // After a scan the index shows the file's own tags.
      std::string out;
      runCommand(Context::background(),
                 {.program = "/usr/bin/python3",
                  .args = {"-c", "import mutagen,json,sys; t=mutagen.File(sys.argv[1], easy=True); "
                                 "print(json.dumps({k: (t.get(k) or [''])[0] for k in ('title','artist','album')}))",
                           s.diskPath}},
                 {.capturedStdout = &out});
      if (auto tags = parseJson(out)) {
        for (const char* k : {"title", "artist", "album"}) j[k] = memberString(*tags, k).value_or("");
      }
    }
    return j;
  }

  std::mutex mu_;
  std::vector<std::string> calls_;
  bool scanned_ = false;
  std::string origin_;
  net::HttpServer server_;
  std::thread thread_;
};

}  // namespace tavlin::testing
