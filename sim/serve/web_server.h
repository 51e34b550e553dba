// The HTTP side of `vitreo-sim serve`: the page (embedded at build time) and the API over a Session.
//
//   GET  /                  the page (index.html, page.js, page.css)
//   GET  /api/state         dump
//   GET  /api/specifiers    the specifiers Settings loaded, with their values
//   POST /api/command       {"line": "set blurslid 0.3"} → {"ok": true, "output": [...], "frame": n}
//                           or 400 / 403 {"ok": false, "error": "..."}
//   POST /api/artwork       a PNG or JPEG picture as the body: becomes the now-playing artwork
//   GET  /api/screen.png    the screen now, exact
//   GET  /api/frame.jpg     the live view's latest frame (its number in X-Frame, the session's id in
//                           X-Session; "?session=ID&after=N" waits for the next)
//   GET  /api/events        server-sent events: "frame" for each new frame, "state" after each line run
//   POST /api/snapshot      the screen now becomes a reference: `expect-screen` of it runs and is recorded
//   GET  /api/scenario      the session as a scenario, the artwork beside it, and the state now
//   GET  /api/session.tar.gz  the session in one archive: the scenario, its references and its artwork
//   GET  /api/artwork/NAME  an uploaded picture the scenario names
//
// Every request must name the served address as its Host (no DNS rebinding); a POST whose Origin is another
// site's is refused (no cross-site commands); a command body is at most 1 MiB and artwork 16 MiB, and a
// bigger declared length is refused before the body is read.
#pragma once

#include <memory>
#include <string>

namespace httplib {
class Server;
}

namespace sim {

class Session;

inline constexpr size_t kMaxCommandBody = size_t(1) << 20;
inline constexpr size_t kMaxArtworkBody = size_t(16) << 20;

class WebServer {
 public:
  WebServer(Session& session, std::string host);
  ~WebServer();
  // Binds the address (port 0: any free port); false with a clear reason (a port in use says so).
  bool bind(int port, std::string& error);
  int port() const { return port_; }
  std::string url() const;
  // Serves until stop() (any thread).
  void run();
  void stop();

 private:
  void routes();
  Session& session_;
  std::string host_;
  int port_ = 0;
  std::unique_ptr<httplib::Server> server_;
};

}  // namespace sim
