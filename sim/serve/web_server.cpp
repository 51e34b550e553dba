// The HTTP side of `vitreo-sim serve`, through cpp-httplib.
#include "serve/web_server.h"

#include <httplib.h>

#include <sys/socket.h>

#include <cerrno>
#include <charconv>
#include <cstring>
#include <optional>

#include "serve/session.h"
#include "serve/web_assets.h"
#include "support/json.h"

namespace sim {
namespace {

void answer(httplib::Response& res, int status, const Json& body) {
  res.status = status;
  res.set_header("Cache-Control", "no-store");
  res.set_content(body.dump(), "application/json");
}

void refuse(httplib::Response& res, int status, const std::string& why) {
  Json body = Json::Object{};
  body.set("ok", false);
  body.set("error", why);
  answer(res, status, body);
  // What the client sent after a refused request is not read: the connection ends with the answer.
  res.set_header("Connection", "close");
}

// Reads a POST body of at most `limit` bytes; false (the answer set) when it is bigger.
bool readBody(const httplib::ContentReader& reader, httplib::Response& res, size_t limit, std::string& body) {
  bool tooBig = false;
  reader([&](const char* data, size_t length) {
    if (body.size() + length > limit) return !(tooBig = true);
    body.append(data, length);
    return true;
  });
  if (tooBig) refuse(res, 413, "the body is bigger than " + std::to_string(limit >> 20) + " MiB");
  return !tooBig;
}

bool isLoopback(const std::string& host) {
  return host == "127.0.0.1" || host == "localhost" || host == "::1";
}

}  // namespace

WebServer::WebServer(Session& session, std::string host)
    : session_(session), host_(std::move(host)), server_(std::make_unique<httplib::Server>()) {
  // Each open event stream holds a worker; several tabs and their keep-alive connections fit.
  server_->new_task_queue = [] { return new httplib::ThreadPool(32); };
  server_->set_keep_alive_timeout(1);
  // Answers and frame events go out at once: small writes are not held back waiting for an acknowledgement.
  server_->set_tcp_nodelay(true);
  server_->set_payload_max_length(kMaxArtworkBody);
  // Address reuse after a restart, but not the library's default port sharing: a second server on a port in
  // use must fail, not quietly take half of its connections.
  server_->set_socket_options([](int socket) {
    int yes = 1;
    setsockopt(socket, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
  });
  routes();
}

WebServer::~WebServer() = default;

std::string WebServer::url() const {
  return "http://" + host_ + ":" + std::to_string(port_) + "/";
}

bool WebServer::bind(int port, std::string& error) {
  errno = 0;
  port_ = port == 0 ? server_->bind_to_any_port(host_) : (server_->bind_to_port(host_, port) ? port : -1);
  if (port_ > 0) return true;
  std::string address = host_ + ":" + std::to_string(port);
  if (errno == EADDRINUSE)
    error = "cannot serve on " + address + ": the port is in use (choose another with --port)";
  else
    error = "cannot serve on " + address + (errno ? ": " + std::string(std::strerror(errno)) : "");
  return false;
}

void WebServer::run() {
  server_->listen_after_bind();
}

void WebServer::stop() {
  server_->stop();
}

void WebServer::routes() {
  httplib::Server& s = *server_;

  s.set_pre_routing_handler([this](const httplib::Request& req, httplib::Response& res) {
    using Handled = httplib::Server::HandlerResponse;
    std::string port = ":" + std::to_string(port_);
    std::string host = req.get_header_value("Host");
    bool known = host == host_ + port || (isLoopback(host_) && host == "localhost" + port);
    if (!known) {
      refuse(res, 403, "this server answers for " + host_ + port + " only");
      return Handled::Handled;
    }
    if (req.method != "GET" && req.method != "HEAD") {
      if (req.has_header("Origin") && req.get_header_value("Origin") != "http://" + host) {
        refuse(res, 403, "a request from another site is refused");
        return Handled::Handled;
      }
      size_t limit = req.path == "/api/artwork" ? kMaxArtworkBody : kMaxCommandBody;
      if (req.has_header("Content-Length")) {
        const std::string length = req.get_header_value("Content-Length");
        char* end = nullptr;
        errno = 0;
        unsigned long long declared = std::strtoull(length.c_str(), &end, 10);
        if (length.empty() || *end || errno || length[0] == '-') {
          refuse(res, 400, "a malformed Content-Length");
          return Handled::Handled;
        }
        if (declared > limit) {
          refuse(res, 413, "the body is bigger than " + std::to_string(limit >> 20) + " MiB");
          return Handled::Handled;
        }
      }
    }
    return Handled::Unhandled;
  });
  s.set_exception_handler([](const httplib::Request&, httplib::Response& res, std::exception_ptr) {
    refuse(res, 500, "the request could not be answered");
  });
  s.set_error_handler([](const httplib::Request&, httplib::Response& res) {
    if (res.body.empty()) refuse(res, res.status, res.status == 404 ? "no such page" : "a bad request");
  });

  for (const WebAsset& asset : webAssets()) {
    std::string path = asset.name == "index.html" ? "/" : "/" + std::string(asset.name);
    s.Get(path, [asset](const httplib::Request&, httplib::Response& res) {
      res.set_header("Cache-Control", "no-store");
      // The page is ours alone: scripts, styles and pictures from this server only, and never in a frame.
      res.set_header("Content-Security-Policy",
                     "default-src 'self'; img-src 'self' blob: data:; frame-ancestors 'none'");
      res.set_header("X-Content-Type-Options", "nosniff");
      res.set_content(reinterpret_cast<const char*>(asset.bytes.data()), asset.bytes.size(),
                      std::string(asset.type).c_str());
    });
  }

  s.Get("/api/state",
        [this](const httplib::Request&, httplib::Response& res) { answer(res, 200, session_.state()); });
  s.Get("/api/specifiers", [this](const httplib::Request&, httplib::Response& res) {
    auto [status, body] = session_.specifiers();
    answer(res, status, body);
  });
  s.Post("/api/command",
         [this](const httplib::Request&, httplib::Response& res, const httplib::ContentReader& reader) {
           std::string body;
           if (!readBody(reader, res, kMaxCommandBody, body)) return;
           auto request = Json::parse(body);
           const Json* line = request ? request->find("line") : nullptr;
           if (!line || !line->string())
             return refuse(res, 400, "the body is JSON: {\"line\": \"a scenario line\"}");
           auto [status, reply] = session_.command(*line->string());
           answer(res, status, reply);
         });
  s.Post("/api/artwork",
         [this](const httplib::Request&, httplib::Response& res, const httplib::ContentReader& reader) {
           std::string body;
           if (!readBody(reader, res, kMaxArtworkBody, body)) return;
           auto [status, reply] = session_.artwork(body);
           answer(res, status, reply);
         });
  s.Get("/api/screen.png", [this](const httplib::Request&, httplib::Response& res) {
    std::string error;
    auto png = session_.screenPng(error);
    if (!png) return refuse(res, 500, error);
    res.set_header("Cache-Control", "no-store");
    res.set_content(std::move(*png), "image/png");
  });
  // "?session=ID&after=N": answered once a frame of that session numbered above N is made (or after 10 s with
  // the frame now); at once when the session is another, as after the server was started again.
  s.Get("/api/frame.jpg", [this](const httplib::Request& req, httplib::Response& res) {
    std::optional<uint64_t> after;
    if (req.has_param("after")) {
      const std::string text = req.get_param_value("after");
      uint64_t number = 0;
      auto [end, status] = std::from_chars(text.data(), text.data() + text.size(), number);
      if (text.empty() || status != std::errc() || end != text.data() + text.size())
        return refuse(res, 400, "after takes a frame number");
      after = number;
    }
    std::string session = req.has_param("session") ? req.get_param_value("session") : session_.id();
    Session::Frame frame =
        after ? session_.frameAfter(session, *after, std::chrono::seconds(10)) : session_.frame();
    if (!frame.jpeg) return refuse(res, 503, "no frame yet");
    res.set_header("Cache-Control", "no-store");
    res.set_header("X-Session", session_.id());
    res.set_header("X-Frame", std::to_string(frame.number));
    res.set_content(frame.jpeg->data(), frame.jpeg->size(), "image/jpeg");
  });
  s.Get("/api/events", [this](const httplib::Request&, httplib::Response& res) {
    res.set_header("Cache-Control", "no-store");
    auto seen = std::make_shared<std::optional<Session::Events>>();
    res.set_chunked_content_provider("text/event-stream", [this, seen](size_t, httplib::DataSink& sink) {
      Session::Events now = seen->has_value() ? session_.waitForEvents(**seen, std::chrono::seconds(10))
                                              : session_.waitForEvents({}, {});
      if (session_.stopping()) {
        sink.done();
        return true;
      }
      std::string text;
      if (!seen->has_value() || now.frame != (*seen)->frame)
        text += "event: frame\ndata: {\"frame\": " + std::to_string(now.frame) + "}\n\n";
      if (!seen->has_value() || now.lines != (*seen)->lines)
        text += "event: state\ndata: {\"lines\": " + std::to_string(now.lines) + "}\n\n";
      if (text.empty()) text = ": still here\n\n";
      *seen = now;
      return sink.write(text.data(), text.size());
    });
  });
  s.Post("/api/snapshot", [this](const httplib::Request&, httplib::Response& res) {
    auto [status, body] = session_.snapshot();
    answer(res, status, body);
  });
  s.Get("/api/session.tar.gz", [this](const httplib::Request&, httplib::Response& res) {
    std::string bytes;
    auto [status, body] = session_.archive(bytes);
    if (status != 200) return answer(res, status, body);
    res.set_header("Cache-Control", "no-store");
    res.set_header("Content-Disposition", "attachment; filename=\"vitreo-session.tar.gz\"");
    res.set_content(std::move(bytes), "application/gzip");
  });
  s.Get("/api/scenario",
        [this](const httplib::Request&, httplib::Response& res) { answer(res, 200, session_.saved()); });
  s.Get(R"(/api/artwork/([A-Za-z0-9.-]+))", [this](const httplib::Request& req, httplib::Response& res) {
    std::string name = req.matches[1];
    auto bytes = session_.artworkFile(name);
    if (!bytes) return refuse(res, 404, "no uploaded picture " + name);
    res.set_header("Cache-Control", "no-store");
    res.set_content(std::move(*bytes), name.ends_with(".png") ? "image/png" : "image/jpeg");
  });
}

}  // namespace sim
