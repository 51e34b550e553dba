// The HTTP side of `vitreo-sim serve`: the page (embedded at build time) and the API over a Session.
//
//   GET  /                  the page (index.html, page.js, page.css)
//   GET  /api/state         dump
//   GET  /api/specifiers    the specifiers Settings loaded, with their values
//   POST /api/command       {"line": "set blurslid 0.3"} → {"ok": true, "output": [...], "frame": n}
//                           or 400 / 403 {"ok": false, "error": "..."}
//   POST /api/artwork       a PNG or JPEG picture as the body: becomes the now-playing artwork
//   GET  /api/screen.png    the screen now, exact
//   GET  /api/frame.jpg     the live view's latest frame, whole (its number in X-Frame, the session's id in
//                           X-Session); with ?session=ID&after=N once one of that session numbered above N is
//                           made (or after 10 s, the frame then), at once when ID is another session's
//   GET  /api/events        server-sent events: "frame" for each new frame, "state" after each line run;
//                           with ?frames=1 (the page's) a "frame" event carries the picture of what changed
//                           since the frame the stream sent before, or the whole frame first and when the
//                           stream's Last-Event-ID ("SESSION/N") is not the frame just before: {"frame": N,
//                           "session": ID, "rect": [x, y, w, h], "size": [w, h], "type": "image/jpeg" or
//                           "application/octet-stream" (RGBA rows), "bytes": base64}
//   POST /api/snapshot      the screen now becomes a reference: `expect-screen` of it runs and is recorded
//   GET  /api/scenario      the session as a scenario, the artwork beside it, and the state now
//   GET  /api/session.tar.gz  the session in one archive: the scenario, its references and its artwork
//   GET  /api/artwork/NAME  an uploaded picture the scenario names
//
// Every request must name the served address as its Host, once (no DNS rebinding); a POST whose Origin is
// another site's, or that a browser marks as sent from another site, is refused (no cross-site commands).
//
// Nothing a client sends or leaves unread grows the server without bound: the request line and each header
// are at most 8 KiB and all headers 32 KiB, refused as they arrive; a body is read only where a route takes
// one (a command 1 MiB, artwork 16 MiB, a bigger declared length refused unread), never inflated, and all
// bodies being read at once share a budget; a cut body never runs. Connections are capped, and a request
// must arrive whole within a time; at the cap the connection that has waited longest for its request makes
// room. The network is served by one thread that never blocks; the lines and dumps that wait for the device
// run on a few workers of their own, and event streams and frame waits on neither: they are held by the
// network thread, a few per client address, and one whose client stops reading is dropped.
#pragma once

#include <cstddef>
#include <memory>
#include <string>

#include "base/expected.h"

namespace sim {

class Session;

inline constexpr size_t kMaxCommandBody = size_t(1) << 20;
inline constexpr size_t kMaxArtworkBody = size_t(16) << 20;

class WebServer {
 public:
  WebServer(Session& session, std::string host);
  ~WebServer();
  WebServer(const WebServer&) = delete;
  WebServer& operator=(const WebServer&) = delete;
  // Binds the address (port 0: any free port); a failure gives a clear reason (a port in use says so).
  base::Expected<void> bind(int port);
  int port() const;
  // The address to browse to: "http://127.0.0.1:8080/", "http://[::1]:8080/".
  std::string url() const;
  // Serves until stop() (any thread, also before run()).
  void run();
  void stop();

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace sim
