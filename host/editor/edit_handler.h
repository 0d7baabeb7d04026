// The phone's edit endpoint: one command per request (inspect a song, update its title, artist or
// album, or move its file to the trash), authorised by a pairing key and by the phone's own
// Subsonic credentials, which must belong to an administrator of the music server. A change is
// made only when the file on disk is exactly the file the server serves and the phone presents
// the file's current revision. Every error is one code, never a message.
#pragma once

#include <functional>
#include <string>

#include "base/clock.h"
#include "editor/editor.h"
#include "net/http.h"
#include "net/transport.h"

namespace tavlin::editor {

inline constexpr const char* kEditorPath = "/tavlin/v1/track";
inline constexpr size_t kMaxCommandBytes = 32768;

// How the handler reaches the music server.
struct EditSource {
  std::string origin = "http://127.0.0.1:4533";  // the base of the server's own API
  net::Transport* transport = nullptr;
  // The absolute file of a song, when the transport knows it (the library server does); empty:
  // the server's reported "path" is used.
  std::function<Result<std::string>(const Context&, const std::string& songId)> trackPath;
};

// Answers one edit request, under the editor's lock for its whole duration.
net::HttpResponse serveEdit(Editor& editor, const EditSource& source, const net::HttpRequest& request);

}  // namespace tavlin::editor
