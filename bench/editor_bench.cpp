// inspect and update through the edit endpoint on a large FLAC (about 50 MB), beside `cp` plus
// `sha256sum` of the same file in the same run: the endpoint reads the file twice (copy with
// digest, tag read) and downloads it once from the music server, so within 3x of that baseline
// is the target. The music server is the stand-in of the tests, serving the file from disk.
// Usage: tavlin_editor_bench [rounds]
#include <algorithm>
#include <cstdio>
#include <filesystem>

#include "editor/edit_handler.h"
#include "measure.h"
#include "fake_subsonic.h"
#include "temp_dir.h"

namespace {

using namespace tavlin;
using bench::median;
using bench::timed;

}  // namespace

int main(int argc, char** argv) {
  const int rounds = argc > 1 ? std::atoi(argv[1]) : 5;
  testing::TempDir dir;
  const std::string music = dir.path() + "/Music";
  std::filesystem::create_directories(music);
  const std::string file = music + "/big.flac";
  // White noise does not compress: nine minutes of CD-quality stereo noise is about 50 MB of FLAC.
  if (runCommand(Context::background(), {.program = "sox",
                                         .args = {"-n", "-r", "44100", "-c", "2", "-b", "16", file, "synth", "520", "whitenoise"},
                                         .searchPath = true})) {
    std::fprintf(stderr, "sox failed\n");
    return 1;
  }
  const double megabytes = static_cast<double>(std::filesystem::file_size(file)) / 1e6;
  editor::Editor editor(dir.path() + "/library-edit.json");
  const std::string key = editor.Enable(music, "/music").value();
  testing::FakeNavidrome navidrome;
  navidrome.songs["s1"] = {"/music/big.flac", file};
  net::DefaultTransport transport;
  const editor::EditSource source{.origin = navidrome.origin(), .transport = &transport};
  const auto send = [&](const std::string& body) {
    net::HttpRequest r{.method = "POST", .target = editor::kEditorPath, .body = body};
    r.headers.add("Authorization", "Bearer " + key);
    r.headers.add("Content-Type", "application/json");
    return editor::serveEdit(editor, source, r);
  };
  const std::string auth = R"("auth":{"u":"admin","t":"0123456789abcdef0123456789abcdef","s":"salt"})";

  std::vector<double> inspect, update, baseline, synced, download;
  for (int i = 0; i < rounds; ++i) {
    baseline.push_back(timed([&] {
      runCommand(Context::background(), {.program = "cp", .args = {file, dir.path() + "/copy.flac"}, .searchPath = true});
      runCommand(Context::background(), {.program = "sha256sum", .args = {dir.path() + "/copy.flac"}, .searchPath = true});
    }));
    // The parts of an update that the baseline leaves out: the copy made durable (the staging file
    // is flushed to stable storage before the rename), and the music server's download.
    synced.push_back(timed([&] {
      runCommand(Context::background(), {.program = "cp", .args = {file, dir.path() + "/copy.flac"}, .searchPath = true});
      runCommand(Context::background(), {.program = "sync", .args = {"-d", dir.path() + "/copy.flac"}, .searchPath = true});
    }));
    download.push_back(timed([&] {
      net::ResponseReader reader;
      reader.onBody = [](std::string_view) { return true; };
      net::ClientRequest r{.method = "POST", .url = navidrome.origin() + "/rest/download.view",
                           .body = "f=json&c=tavlin-connect-editor&v=1.16.1&u=admin&t=0123456789abcdef0123456789abcdef&s=salt&id=s1"};
      r.headers.add("Content-Type", "application/x-www-form-urlencoded");
      (void)transport.RoundTrip(Context::background(), r, reader);
    }));
    std::string revision;
    inspect.push_back(timed([&] {
      auto r = send(R"({"action":"inspect","id":"s1",)" + auth + "}");
      revision = memberString(parseJson(r.body).value_or(Json::object()), "revision").value_or("");
    }));
    update.push_back(timed([&] {
      auto r = send(R"({"action":"update","id":"s1",)" + auth + R"(,"revision":")" + revision + R"(","title":"Round )" +
                    std::to_string(i) + R"("})");
      if (r.status != 200) std::fprintf(stderr, "update: %d %s\n", r.status, r.body.c_str());
    }));
  }
  std::printf("edit endpoint on a %.1f MB FLAC, %d rounds, medians:\n", megabytes, rounds);
  std::printf("cp + sha256sum  %6.3f s\n", median(baseline));
  std::printf("cp + fsync      %6.3f s\n", median(synced));
  std::printf("download alone  %6.3f s   (from the stand-in over loopback HTTP)\n", median(download));
  std::printf("inspect         %6.3f s   ratio %.2f\n", median(inspect), median(inspect) / median(baseline));
  std::printf("update          %6.3f s   ratio %.2f (with the stand-in's index check, which reads the tags in Python)\n",
              median(update), median(update) / median(baseline));
  return 0;
}
