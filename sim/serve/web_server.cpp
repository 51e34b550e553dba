// The HTTP side of `vitreo-sim serve`, through Boost.Beast over Asio. Beast's parser takes a limit for the
// header as it arrives and one for the body per request, and leaves every byte after the header to us: that
// is what lets the server decide, before anything more is read, whether a request gets a body at all.
#include "serve/web_server.h"

#include <utility>  // before Asio, whose headers use std::exchange without it

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include <malloc.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <functional>
#include <limits>
#include <list>
#include <map>
#include <optional>
#include <string_view>
#include <thread>

#include "serve/session.h"
#include "serve/web_assets.h"
#include "support/channel.h"
#include "support/json.h"

namespace sim {
namespace {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = net::ip::tcp;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr size_t kMaxField = size_t(8) << 10;    // the request target, and each header's name and value
constexpr size_t kMaxHeader = size_t(32) << 10;  // the request line and all headers together
constexpr size_t kReadBuffer = kMaxHeader + (size_t(16) << 10);
constexpr size_t kMaxConnections = 256;
constexpr size_t kMaxHeldPerClient = 16;           // event streams and frame waits from one address
constexpr size_t kBodyBudget = size_t(48) << 20;   // bodies being read at once, all together
constexpr size_t kTrimAfter = size_t(1) << 20;     // a body this big is given back once answered
constexpr size_t kMaxDiscarded = size_t(1) << 20;  // read and dropped after a refusal, so the answer arrives
constexpr auto kRequestTime = 10s;  // for a whole header, from when the connection waits for one
constexpr auto kBodyTime = 60s;     // for a whole body, from its header
constexpr auto kWriteTime = 10s;    // for an answer or an event to be taken by the client
constexpr auto kLingerTime = 2s;    // for the client to close after its last answer
constexpr auto kFrameWait = 10s;
constexpr auto kEventQuiet = 10s;  // an event stream says it is still there after this long without events
constexpr int kWorkers = 4;

using Request = http::request<http::string_body>;

// An answer as the routes make it; the connection turns it into an HTTP response.
struct Answer {
  http::status status = http::status::ok;
  std::string type = "application/json";
  std::string body;
  std::vector<std::pair<std::string, std::string>> headers{{"Cache-Control", "no-store"}};
  bool close = false;
  double frameMilliseconds = -1;  // of the session's work, making the live frame (none when negative)
};

Answer json(int status, const Json& body) {
  Answer reply;
  reply.status = static_cast<http::status>(status);
  reply.body = body.dump();
  return reply;
}

Answer json(Session::Answer answer) {
  Answer reply = json(answer.status, answer.body);
  reply.frameMilliseconds = answer.frameMilliseconds;
  return reply;
}

// What the client sent after a refused request is not read: the connection ends with the answer.
Answer refusal(int status, const std::string& why) {
  Json body = Json::Object{};
  body.set("ok", false);
  body.set("error", why);
  Answer reply = json(status, body);
  reply.close = true;
  return reply;
}

std::string mebibytes(size_t bytes) {
  return std::to_string(bytes >> 20) + " MiB";
}

bool isLoopback(const std::string& host) {
  return host == "127.0.0.1" || host == "localhost" || host == "::1";
}

// The host as a URL and the Host header write it: an IPv6 address in brackets.
std::string authority(const std::string& host) {
  return host.find(':') == std::string::npos ? host : "[" + host + "]";
}

std::string_view view(beast::string_view text) {
  return {text.data(), text.size()};
}

// The value of `key` in a query ("after=12&x=y"), as it is written.
std::optional<std::string_view> queryValue(std::string_view query, std::string_view key) {
  while (!query.empty()) {
    size_t end = query.find('&');
    std::string_view pair = query.substr(0, end);
    size_t equals = pair.find('=');
    if (pair.substr(0, equals) == key) return equals == std::string_view::npos ? "" : pair.substr(equals + 1);
    if (end == std::string_view::npos) break;
    query.remove_prefix(end + 1);
  }
  return std::nullopt;
}

bool isArtworkName(std::string_view name) {
  return !name.empty() && std::all_of(name.begin(), name.end(), [](char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' || c == '-';
  });
}

class Connection;

}  // namespace

struct WebServer::Impl {
  Impl(Session& session, std::string host)
      : session(session), host(std::move(host)), hostAuthority(authority(this->host)) {}

  void accept();
  // Makes room for a new connection at the cap: the one that has waited longest for its request (or its
  // body, or a frame) is closed. False when every connection is being answered.
  bool makeRoom();
  void shutdown();
  void broadcast(Session::Events now);
  // The checks every request passes before its route is looked at; false with the refusal.
  bool admit(const Request& request, Answer& refused) const;
  bool knownHost(std::string_view value) const;

  // The network: every connection, timer and the acceptor belong to one thread (run()); declared first so
  // that it is destroyed last.
  net::io_context io{1};
  Session& session;
  std::string host, hostAuthority;
  int port = 0;
  tcp::acceptor acceptor{io};
  net::steady_timer acceptPause{io};
  std::optional<net::thread_pool> workers;  // the routes that wait for the device
  std::atomic<bool> stopping{false};

  // Touched on the network thread only.
  std::list<Connection*> connections;
  std::map<std::string, size_t> held;  // event streams and frame waits per client address
  size_t bodyBytes = 0;                // reserved by the bodies being read and worked on
  std::optional<Session::Events> events;
};

namespace {

class Connection : public std::enable_shared_from_this<Connection> {
 public:
  enum class State { Request, Body, Working, Writing, FrameWait, Events, Lingering, Closed };

  Connection(WebServer::Impl& server, tcp::socket socket, std::string address)
      : server_(server), stream_(std::move(socket)), address_(std::move(address)), timer_(server.io) {}

  State state() const { return state_; }
  Clock::time_point since() const { return since_; }
  void start() { readHeader(); }

  void close() {
    if (state_ == State::Closed) return;
    state_ = State::Closed;
    beast::error_code ignored;
    stream_.socket().shutdown(tcp::socket::shutdown_both, ignored);
    stream_.close();
    timer_.cancel();
    releaseBody();
    unhold();
    server_.connections.remove(this);
  }

  // A new frame or line (on the network thread).
  void changed(Session::Events now) {
    if (state_ == State::FrameWait && now.frame > after_) wake();
    if (state_ == State::Events) sendEvents(false);
  }

 private:
  void enter(State state) {
    state_ = state;
    since_ = Clock::now();
  }

  void readHeader() {
    enter(State::Request);
    version_ = 11;
    keepAlive_ = head_ = false;
    parser_.emplace();
    parser_->header_limit(kMaxHeader);
    // Any declared length passes the header: the route decides whether a body is read, and how much. (Not
    // boost::none, which this Beast compares as below every length.)
    parser_->body_limit(std::numeric_limits<std::uint64_t>::max());
    stream_.expires_after(kRequestTime);
    http::async_read_header(
        stream_, buffer_, *parser_,
        [self = shared_from_this()](beast::error_code ec, size_t) { self->onHeader(ec); });
  }

  void onHeader(beast::error_code ec) {
    if (state_ == State::Closed) return;
    if (ec == http::error::header_limit || ec == http::error::buffer_overflow)
      return finish(refusal(431, "the request's header is bigger than 32 KiB"));
    if (ec && ec.category() == http::make_error_code(http::error::bad_method).category() &&
        ec != http::error::end_of_stream && ec != http::error::partial_message)
      return finish(refusal(400, "a malformed request"));
    if (ec) return close();  // closed, cut or too slow: nothing to answer
    const Request& request = parser_->get();
    requested_ = Clock::now();
    version_ = request.version();
    keepAlive_ = request.keep_alive();
    head_ = request.method() == http::verb::head;
    Answer refused;
    if (!server_.admit(request, refused)) return finish(std::move(refused));
    route(request);
  }

  void route(const Request& request) {
    std::string_view target = view(request.target());
    size_t question = target.find('?');
    std::string_view path = target.substr(0, question);
    std::string_view query = question == std::string_view::npos ? "" : target.substr(question + 1);
    bool takesBody = path == "/api/command" || path == "/api/artwork";
    if (request.method() == http::verb::post && takesBody)
      return readBody(path == "/api/command" ? kMaxCommandBody : kMaxArtworkBody, path == "/api/command");
    // A POST that takes no body: the screen now becomes a reference.
    if (path == "/api/snapshot") {
      if (request.method() != http::verb::post) {
        Answer reply = refusal(405, "this path takes POST only");
        reply.headers.emplace_back("Allow", "POST");
        return finish(std::move(reply));
      }
      if (parser_->chunked() || parser_->content_length().value_or(0) > 0)
        return finish(refusal(400, "a snapshot takes no body"));
      return work([](Session& s) { return json(s.snapshot()); });
    }

    bool known = takesBody;
    for (const WebAsset& asset : webAssets())
      known = known || path == (asset.name == "index.html" ? "/" : "/" + std::string(asset.name));
    for (std::string_view api : {"/api/state", "/api/specifiers", "/api/screen.png", "/api/frame.jpg",
                                 "/api/events", "/api/scenario", "/api/session.tar.gz"})
      known = known || path == api;
    bool artwork = path.starts_with("/api/artwork/");
    if (!known && !artwork) return finish(refusal(404, "no such page"));
    if (takesBody || (request.method() != http::verb::get && !head_)) {
      Answer reply = refusal(405, "this path takes " + std::string(takesBody ? "POST" : "GET") + " only");
      reply.headers.emplace_back("Allow", takesBody ? "POST" : "GET, HEAD");
      return finish(std::move(reply));
    }
    if (parser_->chunked() || parser_->content_length().value_or(0) > 0)
      return finish(refusal(400, "a GET takes no body"));

    for (const WebAsset& asset : webAssets())
      if (path == (asset.name == "index.html" ? "/" : "/" + std::string(asset.name))) {
        Answer reply;
        reply.type = asset.type;
        reply.body.assign(reinterpret_cast<const char*>(asset.bytes.data()), asset.bytes.size());
        // The page is ours alone: scripts, styles and pictures from this server only, and never in a frame.
        reply.headers.emplace_back("Content-Security-Policy",
                                   "default-src 'self'; img-src 'self' blob: data:; frame-ancestors 'none'");
        reply.headers.emplace_back("X-Content-Type-Options", "nosniff");
        return finish(std::move(reply));
      }
    if (path == "/api/state") return work([](Session& s) { return json(200, s.state()); });
    if (path == "/api/specifiers") return work([](Session& s) { return json(s.specifiers()); });
    if (path == "/api/scenario") return work([](Session& s) { return json(200, s.saved()); });
    if (path == "/api/session.tar.gz")
      return work([](Session& s) {
        auto archive = s.archive();
        if (!archive) return refusal(500, archive.error());
        Answer reply;
        reply.body = std::move(*archive);
        reply.type = "application/gzip";
        reply.headers.emplace_back("Content-Disposition", "attachment; filename=\"vitreo-session.tar.gz\"");
        return reply;
      });
    if (path == "/api/screen.png")
      return work([](Session& s) {
        auto png = s.screenPng();
        if (!png) return refusal(500, png.error());
        Answer reply;
        reply.type = "image/png";
        reply.body = std::move(*png);
        return reply;
      });
    if (artwork) {
      std::string name(path.substr(std::string_view("/api/artwork/").size()));
      if (!isArtworkName(name)) return finish(refusal(404, "no such page"));
      return work([name](Session& s) {
        auto bytes = s.artworkFile(name);
        if (!bytes) return refusal(404, "no uploaded picture " + name);
        Answer reply;
        reply.type = name.ends_with(".png") ? "image/png" : "image/jpeg";
        reply.body = std::move(*bytes);
        return reply;
      });
    }
    if (path == "/api/frame.jpg") {
      auto after = queryValue(query, "after");
      // Numbers of another session (a server that was started again) say nothing of this one's frames.
      auto session = queryValue(query, "session");
      if (!after || (session && *session != server_.session.id())) return finish(frameReply());
      uint64_t number = 0;
      auto [end, status] = std::from_chars(after->data(), after->data() + after->size(), number);
      if (after->empty() || status != std::errc() || end != after->data() + after->size())
        return finish(refusal(400, "after takes a frame number"));
      return waitFrame(number);
    }
    return startEvents(request, query);
  }

  // ---- Bodies ----

  void readBody(size_t limit, bool command) {
    const auto& request = parser_->get();
    if (auto encoding = request[http::field::content_encoding]; !encoding.empty() && encoding != "identity")
      return finish(
          refusal(415, "a body is taken as it is sent, not encoded (" + std::string(encoding) + ")"));
    if (beast::iequals(request[http::field::content_type].substr(0, 10), "multipart/"))
      return finish(refusal(415, command ? "the body is JSON: {\"line\": \"a scenario line\"}, not a form"
                                         : "the body is the picture's bytes, not a form"));
    auto declared = parser_->content_length();
    if (declared && *declared > limit)
      return finish(refusal(413, "the body is bigger than " + mebibytes(limit)));
    // A chunked body may grow to the limit: that much is set aside for it.
    size_t reserve = parser_->chunked() ? limit : static_cast<size_t>(declared.value_or(0));
    if (server_.bodyBytes + reserve > kBodyBudget) {
      Answer busy = refusal(503, "the server is busy with other uploads: try again in a moment");
      busy.headers.emplace_back("Retry-After", "1");
      return finish(std::move(busy));
    }
    server_.bodyBytes += reserve;
    reserved_ = reserve;
    parser_->body_limit(limit);
    enter(State::Body);
    stream_.expires_after(kBodyTime);
    auto self = shared_from_this();
    auto read = [self, limit, command] {
      http::async_read(
          self->stream_, self->buffer_, *self->parser_,
          [self, limit, command](beast::error_code ec, size_t) { self->onBody(ec, limit, command); });
    };
    if (!beast::iequals(request[http::field::expect], "100-continue")) return read();
    static constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
    net::async_write(stream_, net::buffer(kContinue.data(), kContinue.size()),
                     [self, read](beast::error_code ec, size_t) {
                       if (self->state_ == State::Closed) return;
                       if (ec) return self->close();
                       read();
                     });
  }

  void onBody(beast::error_code ec, size_t limit, bool command) {
    if (state_ == State::Closed) return;
    if (ec == http::error::body_limit) {
      releaseBody();
      return finish(refusal(413, "the body is bigger than " + mebibytes(limit)));
    }
    // A body cut short or too slow never runs: the request ends with the connection.
    if (ec) return close();
    auto request = std::make_shared<Request>(parser_->release());
    parser_.reset();
    if (command)
      return work([request](Session& s) {
        auto parsed = Json::parse(request->body());
        const Json* line = parsed ? parsed->find("line") : nullptr;
        if (!line || !line->string())
          return refusal(400, "the body is JSON: {\"line\": \"a scenario line\"}");
        return json(s.command(*line->string()));
      });
    work([request](Session& s) { return json(s.artwork(request->body())); });
  }

  void releaseBody() {
    server_.bodyBytes -= reserved_;
    reserved_ = 0;
  }

  // ---- Work on the device, off the network thread ----

  void work(std::function<Answer(Session&)> job) {
    enter(State::Working);
    stream_.expires_never();
    net::post(*server_.workers,
              [self = shared_from_this(), job = std::move(job), big = reserved_ >= kTrimAfter]() mutable {
                Answer reply;
                try {
                  reply = job(self->server_.session);
                } catch (const std::exception&) {
                  reply = refusal(500, "the request could not be answered");
                }
                job = nullptr;  // the body goes with the request, on this thread
                // A big body's memory goes back to the system, not into this worker's heap for good.
                if (big) malloc_trim(0);
                net::post(self->server_.io, [self, reply = std::move(reply)]() mutable {
                  if (self->state_ == State::Closed) return;
                  self->releaseBody();
                  self->finish(std::move(reply));
                });
              });
  }

  // ---- Answers ----

  void finish(Answer reply) {
    auto response =
        std::make_shared<http::response<http::string_body>>(reply.status, version_ ? version_ : 11);
    for (const auto& [name, value] : reply.headers) response->set(name, value);
    response->set(http::field::content_type, reply.type);
    // The server's own time for the request, from its whole header to its answer, and of that the live
    // frame's, for the browser's resource timing (a held request's time includes its wait).
    char timing[96];
    const double served = std::chrono::duration<double, std::milli>(Clock::now() - requested_).count();
    if (reply.frameMilliseconds >= 0)
      std::snprintf(timing, sizeof timing, "server;dur=%.3f, frame;dur=%.3f", served,
                    reply.frameMilliseconds);
    else
      std::snprintf(timing, sizeof timing, "server;dur=%.3f", served);
    response->set("Server-Timing", timing);
    response->body() = std::move(reply.body);
    response->keep_alive(keepAlive_ && !reply.close);
    response->prepare_payload();
    if (head_) response->body().clear();
    parser_.reset();
    enter(State::Writing);
    stream_.expires_after(kWriteTime);
    http::async_write(stream_, *response,
                      [self = shared_from_this(), response](beast::error_code ec, size_t) {
                        if (self->state_ == State::Closed) return;
                        if (ec) return self->close();
                        if (!response->keep_alive()) return self->linger();
                        self->readHeader();
                      });
  }

  // Ends the connection after its last answer: what the client still sends is read and dropped for a moment
  // (a bounded amount), so that closing does not reset the connection before the client has the answer.
  void linger() {
    enter(State::Lingering);
    beast::error_code ignored;
    stream_.socket().shutdown(tcp::socket::shutdown_send, ignored);
    stream_.expires_after(kLingerTime);
    discard();
  }

  void discard() {
    stream_.async_read_some(net::buffer(scratch_),
                            [self = shared_from_this()](beast::error_code ec, size_t n) {
                              if (self->state_ == State::Closed) return;
                              self->discarded_ += n;
                              if (ec || self->discarded_ >= kMaxDiscarded) return self->close();
                              self->discard();
                            });
  }

  Answer frameReply() {
    Session::Frame frame = server_.session.frame();
    if (!frame.picture) return refusal(503, "no frame yet");
    Answer reply;
    reply.type = frame.type;
    reply.body = *frame.picture;
    reply.headers.emplace_back("X-Frame", std::to_string(frame.number));
    reply.headers.emplace_back("X-Session", server_.session.id());
    return reply;
  }

  // ---- Held requests: frame waits and event streams ----

  bool hold() {
    size_t& count = server_.held[address_];
    if (count >= kMaxHeldPerClient) return false;
    ++count;
    holding_ = true;
    return true;
  }

  void unhold() {
    if (!holding_) return;
    holding_ = false;
    auto it = server_.held.find(address_);
    if (--it->second == 0) server_.held.erase(it);
  }

  Answer tooMany() {
    Answer reply = refusal(429, "too many event streams and frame waits from " + address_);
    reply.headers.emplace_back("Retry-After", "1");
    return reply;
  }

  void waitFrame(uint64_t after) {
    if (head_ || server_.session.frameNumber() > after) return finish(frameReply());
    if (!hold()) return finish(tooMany());
    enter(State::FrameWait);
    after_ = after;
    woken_ = false;
    stream_.expires_never();
    timer_.expires_after(kFrameWait);
    timer_.async_wait([self = shared_from_this()](beast::error_code ec) {
      if (!ec) self->wake();
    });
    watchPeer();
  }

  // The wait is over: the read that watches the client ends, and its handler answers.
  void wake() {
    if (state_ != State::FrameWait || woken_) return;
    woken_ = true;
    timer_.cancel();
    beast::error_code ignored;
    stream_.socket().cancel(ignored);
  }

  // While a request is held the client is read, so that one that goes away is let go at once: for a frame
  // wait, what it sends is kept for its next request; an event stream never ends, so anything closes it.
  void watchPeer() {
    size_t room = std::min<size_t>(4096, buffer_.max_size() - buffer_.size());
    if (room == 0) return close();
    stream_.socket().async_read_some(
        buffer_.prepare(room),
        [self = shared_from_this()](beast::error_code ec, size_t n) { self->onPeer(ec, n); });
  }

  void onPeer(beast::error_code ec, size_t n) {
    if (state_ == State::Closed) return;
    if (state_ == State::FrameWait) {
      if (!ec) buffer_.commit(n);
      if (woken_) {
        unhold();
        return finish(frameReply());
      }
      if (ec) return close();
      return watchPeer();
    }
    close();
  }

  // An event stream; with ?frames=1 its "frame" events carry the pictures themselves (see sendEvents), from
  // the frame after the one its Last-Event-ID names (a stream the browser opens again) when that is this
  // session's.
  void startEvents(const Request& request, std::string_view query) {
    frames_ = queryValue(query, "frames") == "1";
    const std::string& session = server_.session.id();
    if (std::string_view last = view(request["Last-Event-ID"]); frames_ && last.size() > session.size() + 1 &&
                                                                last.starts_with(session) &&
                                                                last[session.size()] == '/') {
      uint64_t number = 0;
      auto [end, status] =
          std::from_chars(last.data() + session.size() + 1, last.data() + last.size(), number);
      if (status == std::errc() && end == last.data() + last.size()) sentPicture_ = number;
    }
    if (head_) {
      Answer reply;
      reply.type = "text/event-stream";
      return finish(std::move(reply));
    }
    if (version_ < 11) return finish(refusal(400, "an event stream takes HTTP/1.1"));
    if (!hold()) return finish(tooMany());
    enter(State::Events);
    stream_.expires_never();
    auto response = std::make_shared<http::response<http::empty_body>>(http::status::ok, version_);
    response->set(http::field::content_type, "text/event-stream");
    response->set(http::field::cache_control, "no-store");
    response->chunked(true);
    auto serializer = std::make_shared<http::response_serializer<http::empty_body>>(*response);
    writing_ = true;
    stream_.expires_after(kWriteTime);
    http::async_write_header(stream_, *serializer,
                             [self = shared_from_this(), response, serializer](beast::error_code ec, size_t) {
                               self->writing_ = false;
                               if (self->state_ == State::Closed) return;
                               if (ec) return self->close();
                               self->stream_.expires_never();
                               self->sendEvents(false);
                               self->quietTimer();
                             });
    watchPeer();
  }

  void quietTimer() {
    timer_.expires_after(kEventQuiet);
    timer_.async_wait([self = shared_from_this()](beast::error_code ec) {
      if (ec || self->state_ != State::Events) return;
      self->sendEvents(true);
      self->quietTimer();
    });
  }

  // Sends what changed since the stream last said: one write at a time, and changes that come meanwhile are
  // told in the next, so a slow reader costs one small buffer. A write the client does not take within its
  // time drops the stream.
  void sendEvents(bool quiet) {
    if (writing_) {
      pending_ = true;
      return;
    }
    if (!server_.events) return;
    Session::Events now = *server_.events;
    text_.clear();
    if (frames_) {
      // The picture of what changed since the frame this stream last sent, or the whole frame; frames made
      // while a write was on its way are one picture in the next.
      if (!sent_) text_ = "retry: 500\n\n";  // a server started again is found quickly
      if (server_.session.frameNumber() != sentPicture_.value_or(0) || !sentPicture_) {
        Session::Frame frame =
            sentPicture_ ? server_.session.frameSince(*sentPicture_) : server_.session.frame();
        if (frame.picture) {
          const auto& [x, y, width, height] = frame.rect;
          const std::string& session = server_.session.id();
          text_ +=
              "id: " + session + "/" + std::to_string(frame.number) +
              "\nevent: frame\ndata: {\"frame\": " + std::to_string(frame.number) + ", \"session\": \"" +
              session + "\", \"rect\": [" + std::to_string(x) + ", " + std::to_string(y) + ", " +
              std::to_string(width) + ", " + std::to_string(height) + "], \"size\": [" +
              std::to_string(frame.width) + ", " + std::to_string(frame.height) + "], \"type\": \"" +
              frame.type + "\", \"bytes\": \"" +
              toBase64({reinterpret_cast<const uint8_t*>(frame.picture->data()), frame.picture->size()}) +
              "\"}\n\n";
          sentPicture_ = frame.number;
        }
      }
    } else if (!sent_ || now.frame != sent_->frame) {
      text_ += "event: frame\ndata: {\"frame\": " + std::to_string(now.frame) + "}\n\n";
    }
    if (!sent_ || now.lines != sent_->lines)
      text_ += "event: state\ndata: {\"lines\": " + std::to_string(now.lines) + "}\n\n";
    if (text_.empty() && quiet) text_ = ": still here\n\n";
    if (text_.empty()) return;
    sent_ = now;
    writing_ = true;
    stream_.expires_after(kWriteTime);
    net::async_write(stream_, http::make_chunk(net::buffer(text_)),
                     [self = shared_from_this()](beast::error_code ec, size_t) {
                       self->writing_ = false;
                       if (self->state_ == State::Closed) return;
                       if (ec) return self->close();
                       self->stream_.expires_never();
                       if (self->pending_) {
                         self->pending_ = false;
                         self->sendEvents(false);
                       }
                     });
  }

  WebServer::Impl& server_;
  beast::tcp_stream stream_;
  std::string address_;
  net::steady_timer timer_;
  beast::flat_buffer buffer_{kReadBuffer};
  std::optional<http::request_parser<http::string_body>> parser_;
  State state_ = State::Request;
  Clock::time_point since_ = Clock::now();
  Clock::time_point requested_ = Clock::now();  // when the request's header was whole
  unsigned version_ = 11;
  bool keepAlive_ = false, head_ = false;
  size_t reserved_ = 0;  // of the body budget
  size_t discarded_ = 0;
  std::array<char, 4096> scratch_{};
  bool holding_ = false;
  uint64_t after_ = 0;
  bool woken_ = false;
  bool writing_ = false, pending_ = false;
  std::string text_;
  std::optional<Session::Events> sent_;
  bool frames_ = false;                  // the event stream carries the pictures
  std::optional<uint64_t> sentPicture_;  // the frame whose picture the page has from this stream
};

}  // namespace

bool WebServer::Impl::knownHost(std::string_view value) const {
  std::string port = ":" + std::to_string(this->port);
  return value == hostAuthority + port || (isLoopback(host) && value == "localhost" + port);
}

bool WebServer::Impl::admit(const Request& request, Answer& refused) const {
  if (request.target().size() > kMaxField) {
    refused = refusal(414, "the request's target is longer than 8 KiB");
    return false;
  }
  for (const auto& field : request)
    if (field.name_string().size() > kMaxField || field.value().size() > kMaxField) {
      refused = refusal(431, "a header is longer than 8 KiB");
      return false;
    }
  if (request.count(http::field::host) != 1) {
    refused = refusal(400, "a request names its Host once");
    return false;
  }
  std::string_view given = view(request[http::field::host]);
  if (!knownHost(given)) {
    refused = refusal(403, "this server answers for " + hostAuthority + ":" + std::to_string(port) + " only");
    return false;
  }
  if (request.method() == http::verb::get || request.method() == http::verb::head) return true;
  // A browser names the page a request comes from; where it leaves the Origin out, its own word for where the
  // request came from decides.
  auto origin = request.find(http::field::origin);
  auto site = request.find("Sec-Fetch-Site");
  bool foreign = origin != request.end()
                     ? view(origin->value()) != "http://" + std::string(given)
                     : site != request.end() && site->value() != "same-origin" && site->value() != "none";
  if (foreign) {
    refused = refusal(403, "a request from another site is refused");
    return false;
  }
  return true;
}

void WebServer::Impl::accept() {
  acceptor.async_accept([this](beast::error_code ec, tcp::socket socket) {
    if (stopping || !acceptor.is_open()) return;
    if (ec) {
      // Out of descriptors (or another passing failure): wait a moment rather than spin on it.
      acceptPause.expires_after(100ms);
      acceptPause.async_wait([this](beast::error_code) {
        if (!stopping) accept();
      });
      return;
    }
    if (connections.size() >= kMaxConnections && !makeRoom()) {
      beast::error_code ignored;
      socket.close(ignored);
    } else {
      beast::error_code ignored;
      socket.set_option(tcp::no_delay(true), ignored);  // answers and events go out at once
      auto address = socket.remote_endpoint(ignored).address().to_string();
      auto connection = std::make_shared<Connection>(*this, std::move(socket), std::move(address));
      connections.push_back(connection.get());
      connection->start();
    }
    accept();
  });
}

bool WebServer::Impl::makeRoom() {
  Connection* oldest = nullptr;
  for (Connection* c : connections) {
    auto state = c->state();
    if (state == Connection::State::Working || state == Connection::State::Writing) continue;
    if (!oldest || c->since() < oldest->since()) oldest = c;
  }
  if (oldest) oldest->close();
  return oldest != nullptr;
}

void WebServer::Impl::shutdown() {
  beast::error_code ignored;
  acceptor.close(ignored);
  acceptPause.cancel();
  while (!connections.empty()) connections.front()->close();
}

void WebServer::Impl::broadcast(Session::Events now) {
  events = now;
  // A connection may close (and leave the list) while it is told.
  std::vector<std::weak_ptr<Connection>> listening;
  for (Connection* c : connections) listening.push_back(c->weak_from_this());
  for (auto& weak : listening)
    if (auto c = weak.lock()) c->changed(now);
}

WebServer::WebServer(Session& session, std::string host)
    : impl_(std::make_unique<Impl>(session, std::move(host))) {}

WebServer::~WebServer() {
  stop();
  impl_->session.setListener(nullptr);
}

int WebServer::port() const {
  return impl_->port;
}

std::string WebServer::url() const {
  return "http://" + impl_->hostAuthority + ":" + std::to_string(impl_->port) + "/";
}

base::Expected<void> WebServer::bind(int port) {
  Impl& s = *impl_;
  std::string address = s.hostAuthority + ":" + std::to_string(port);
  beast::error_code ec;
  tcp::resolver resolver(s.io);
  auto found = resolver.resolve(s.host, std::to_string(port),
                                tcp::resolver::passive | tcp::resolver::numeric_service, ec);
  if (ec || found.empty())
    return base::unexpected("cannot serve on " + address + ": " +
                            (ec ? ec.message() : "the address names nothing"));
  tcp::endpoint endpoint = *found.begin();
  // Address reuse after a restart, but no port sharing: a second server on a port in use must fail, not
  // quietly take half of its connections.
  s.acceptor.open(endpoint.protocol(), ec);
  if (!ec) s.acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
  if (!ec) s.acceptor.bind(endpoint, ec);
  if (!ec) s.acceptor.listen(net::socket_base::max_listen_connections, ec);
  if (ec) {
    beast::error_code ignored;
    s.acceptor.close(ignored);
    return base::unexpected(ec == net::error::address_in_use
                                ? "cannot serve on " + address +
                                      ": the port is in use (choose another with --port)"
                                : "cannot serve on " + address + ": " + ec.message());
  }
  s.port = s.acceptor.local_endpoint(ec).port();
  return {};
}

void WebServer::run() {
  Impl& s = *impl_;
  s.workers.emplace(kWorkers);
  // New frames and lines reach the network thread the moment they are made, from whichever thread made them.
  s.events = s.session.events();
  s.session.setListener([&s](Session::Events now) { net::post(s.io, [&s, now] { s.broadcast(now); }); });
  if (!s.stopping) s.accept();
  s.io.run();
  s.stopping = true;
  s.session.setListener(nullptr);
  s.workers->join();
}

void WebServer::stop() {
  Impl& s = *impl_;
  if (s.stopping.exchange(true)) return;
  net::post(s.io, [&s] { s.shutdown(); });
}

}  // namespace sim
