// The HTTP/2 state of one connection without its socket: libnghttp2 keeps the protocol (framing,
// HPACK, flow control, its own limits on SETTINGS, PING acknowledgements, CONTINUATION frames
// and stream resets); this class turns complete streams into requests, their handlers' answers
// into DATA frames (taking more from a handler only once nghttp2 has taken what it had, so a
// slow client holds back its handler, not our memory), opens flow-control windows only for
// body bytes the server's quota covers, and holds every stream to the same header, body and
// request limits as HTTP/1.1. Private to the server core and its fuzz target.
#pragma once

#include <chrono>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nghttp2/nghttp2.h>

#include "net/server_core.h"

namespace tavlin::net {

class Http2Session {
 public:
  using Clock = tavlin::Clock;

  explicit Http2Session(const HttpServerOptions& options);
  ~Http2Session();  // stops the handlers of the streams still open
  Http2Session(const Http2Session&) = delete;
  Http2Session& operator=(const Http2Session&) = delete;

  // Creates the session and queues the server's SETTINGS; false when that failed.
  bool open();
  // Feeds bytes from the client; false when the session failed (its GOAWAY is then queued).
  bool receive(std::string_view bytes);
  // The next complete request whose stream is still open and whose body is charged, in
  // arrival order.
  std::optional<int32_t> nextReady();
  bool isOpen(int32_t stream) const { return streams_.contains(stream); }
  // Hands the stream's request to `start`, which runs its handler, with the body bytes charged
  // to it: those are the handler's to give back from then on.
  void start(int32_t stream, const std::function<RunningRequest(HttpRequest, size_t)>& start);
  // Body bytes received and kept but not yet charged to the server's body quota. Their streams'
  // windows stay closed until they are: a client can send no more than the windows it was
  // given, and it is given only what the quota covers.
  size_t uncharged() const { return uncharged_; }
  // Charges up to `granted` bytes of what is uncharged and opens the windows for as much;
  // what no stream needs any more (its stream closed meanwhile) goes back through releaseBody.
  void charge(size_t granted);
  // Appends what the session has to send (the handlers' answers included), up to about
  // `limit` bytes; false on a failure that ends the connection.
  bool send(std::string& out, size_t limit);
  // What send() gave last has been written to the client (or it gave nothing): the answers
  // whose last frame was among it run their afterSend.
  void written();
  // Nothing is left to read or write: the connection can close.
  bool finished() const;
  // Resets streams past their header or request time and tells an idle session to go away.
  // Returns when to look again; none when the connection should end now.
  std::optional<Clock::time_point> enforceDeadlines(Clock::time_point now);

  // Called when a deadline may come before the next look at deadlines (a stream opened, or a
  // stream's answer waits to be sent).
  std::function<void()> onDeadlineNearer;
  // Gives back charged body bytes that no handler will hold (their stream closed first).
  std::function<void(size_t)> releaseBody;

 private:
  struct Stream;
  void pumpAnswers();
  void respond(Stream& s, const HttpResponse& head);
  // The stream is going: its handler stops and its charged body bytes go back.
  void letGo(Stream& s);
  Stream* find(int32_t id);

  static int onBeginHeaders(nghttp2_session*, const nghttp2_frame* frame, void* self);
  static int onHeader(nghttp2_session*, const nghttp2_frame* frame, const uint8_t* name, size_t nameLength,
                      const uint8_t* value, size_t valueLength, uint8_t, void* self);
  static int onFrame(nghttp2_session*, const nghttp2_frame* frame, void* self);
  static int onData(nghttp2_session*, uint8_t, int32_t id, const uint8_t* data, size_t length, void* self);
  static int onStreamClose(nghttp2_session*, int32_t id, uint32_t, void* self);
  static int onFrameSent(nghttp2_session*, const nghttp2_frame* frame, void* self);
  static ssize_t readBody(nghttp2_session*, int32_t, uint8_t* buffer, size_t length, uint32_t* flags,
                          nghttp2_data_source* source, void*);

  const HttpServerOptions& options_;
  const Clock& clock_;
  nghttp2_session* session_ = nullptr;
  std::map<int32_t, std::unique_ptr<Stream>> streams_;
  std::deque<int32_t> ready_;
  std::vector<std::function<void()>> answersSent_;  // afterSend of answers whose end has been handed over
  Clock::time_point lastActivity_;
  Clock::time_point nextLook_ = Clock::time_point::max();  // when enforceDeadlines said to look again
  size_t uncharged_ = 0;
  bool anyRequest_ = false;
  bool goingAway_ = false;
};

}  // namespace tavlin::net
