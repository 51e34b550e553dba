// The control channel: line-framed JSON over a socket, and the app side's request loop.
#include "channel.h"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cmath>
#include <thread>

#include "darwin/notify.h"
#include "dispatch/device_clock.h"
#include "dispatch/dispatch.h"

namespace sim {
namespace {

// How long a flush waits for the global queue's work before it answers that some is still under way (the
// simulator then asks again, within its own bound).
constexpr auto kGlobalWait = std::chrono::milliseconds(100);

// The main queue's blocks that no request sent (deliveries, and what they and other threads queued) since
// the last "flush", which reports them: any of them may have posted to another app. And what may have
// changed the screen (screenChanges()). Main thread only.
struct Activity {
  long long blocks = 0;  // every block the loop ran
  long long requests = 0;
  long long reported = 0;  // blocks - requests at the last flush
  long long changes = 0;   // requests other than renders, and blocks a flush delivered
};
Activity& mainActivity() {
  static Activity activity;
  return activity;
}

}  // namespace

Channel::~Channel() {
  if (fd_ >= 0) ::close(fd_);
}

bool Channel::send(const Json& message) {
  std::string line = message.dump() + "\n";
  size_t done = 0;
  while (done < line.size()) {
    ssize_t n = ::send(fd_, line.data() + done, line.size() - done, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<size_t>(n);
  }
  return true;
}

std::optional<Json> Channel::receive(std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    if (size_t newline = buffer_.find('\n'); newline != std::string::npos) {
      std::string line = buffer_.substr(0, newline);
      buffer_.erase(0, newline + 1);
      return Json::parse(line);
    }
    auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return std::nullopt;
    pollfd p{fd_, POLLIN, 0};
    int ready = ::poll(&p, 1, static_cast<int>(std::min<long long>(left.count(), 1 << 30)));
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) return std::nullopt;
    char chunk[65536];
    ssize_t n = ::read(fd_, chunk, sizeof chunk);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return std::nullopt;
    buffer_.append(chunk, static_cast<size_t>(n));
  }
}

Json okReply(Json results) {
  Json reply = std::move(results);
  if (!reply.object()) reply = Json::Object{};
  reply.set("ok", true);
  return reply;
}

Json errorReply(const std::string& message) {
  Json reply = Json::Object{};
  reply.set("ok", false);
  reply.set("error", message);
  return reply;
}

namespace {
constexpr char kBase64[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
}

std::string toBase64(std::span<const uint8_t> bytes) {
  std::string text;
  text.reserve((bytes.size() + 2) / 3 * 4);
  size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    uint32_t v = uint32_t(bytes[i]) << 16 | uint32_t(bytes[i + 1]) << 8 | bytes[i + 2];
    for (int shift : {18, 12, 6, 0}) text += kBase64[(v >> shift) & 63];
  }
  if (size_t left = bytes.size() - i) {
    uint32_t v = uint32_t(bytes[i]) << 16 | (left == 2 ? uint32_t(bytes[i + 1]) << 8 : 0);
    text += kBase64[v >> 18];
    text += kBase64[(v >> 12) & 63];
    text += left == 2 ? kBase64[(v >> 6) & 63] : '=';
    text += '=';
  }
  return text;
}

std::optional<std::string> fromBase64(std::string_view text) {
  if (text.size() % 4) return std::nullopt;
  static const auto values = [] {
    std::array<int8_t, 256> table;
    table.fill(-1);
    for (int i = 0; i < 64; ++i) table[uint8_t(kBase64[i])] = int8_t(i);
    return table;
  }();
  std::string bytes;
  bytes.reserve(text.size() / 4 * 3);
  for (size_t i = 0; i < text.size(); i += 4) {
    const bool last = i + 4 == text.size();
    // "xx==" and "xxx=" end the text; padding elsewhere, or a third character of "=" before a fourth that is
    // not, is not base64.
    const int padding = last && text[i + 3] == '=' ? (text[i + 2] == '=' ? 2 : 1) : 0;
    uint32_t v = 0;
    for (int k = 0; k < 4; ++k) {
      int8_t value = k >= 4 - padding ? 0 : values[uint8_t(text[i + k])];
      if (value < 0) return std::nullopt;
      v = v << 6 | uint32_t(value);
    }
    bytes += char(v >> 16);
    if (padding < 2) bytes += char(v >> 8 & 0xff);
    if (padding < 1) bytes += char(v & 0xff);
  }
  return bytes;
}

void addClockHandlers(std::map<std::string, Handler>& handlers, std::function<void()> waited,
                      std::function<void()> set) {
  handlers["wait"] = [waited = std::move(waited)](const Json::Array& args, Reply reply) {
    const double* seconds = args.size() == 1 ? numberAt(args, 0) : nullptr;
    if (!seconds || *seconds < 0) return reply(errorReply("wait takes a number of seconds"));
    dispatch::main::advance(*seconds);
    waited();
    reply(okReply());
  };
  handlers["clock"] = [set = std::move(set)](const Json::Array& args, Reply reply) {
    using namespace dispatch::device_clock;
    const double* time = args.size() == 1 ? numberAt(args, 0) : nullptr;
    if (!time || *time < double(kFirst) || *time >= double(kEnd) || *time != std::floor(*time))
      return reply(errorReply("clock takes a time in whole seconds within years 1 to 9999"));
    dispatch::device_clock::set(Seconds(*time));
    set();
    reply(okReply());
  };
}

long long screenChanges() {
  // The blocks no request sent, as a flush counts them from within a request's block.
  const Activity& activity = mainActivity();
  return activity.changes + activity.blocks + 1 - activity.requests;
}

int answerRequests(const std::map<std::string, Handler>& handlers, const std::function<Json()>& start) {
  dispatch::main::bindToCurrentThread();
  auto channel = std::make_shared<Channel>(kControlDescriptor);
  channel->send(start());

  Activity* activity = &mainActivity();
  bool ending = false;  // set on the main queue once the channel has closed

  // Requests are read on their own thread and handled on the main queue, one after another.
  std::thread reader([channel, &handlers, activity, &ending] {
    for (;;) {
      auto request = channel->receive(std::chrono::hours(24 * 365));
      if (!request) break;
      dispatch_async(dispatch_get_main_queue(), [channel, &handlers, activity,
                                                 request = std::move(*request)] {
        ++activity->requests;
        const Json::Array* words = request.array();
        const std::string* name = words && !words->empty() ? words->front().string() : nullptr;
        if (!name || (*name != "render" && *name != "flush")) ++activity->changes;
        if (name && *name == "flush" && words->size() == 1) {
          // The global queue's work first (it may queue work here), then what other apps posted.
          dispatch::global::waitIdleFor(kGlobalWait);
          darwin::flushIncoming();
          const size_t delivered = dispatch::main::drain();
          activity->changes += static_cast<long long>(delivered);
          // This block is counted once it has run: it is one of the requests.
          const long long unasked = activity->blocks + 1 - activity->requests;
          Json out = Json::Object{};
          out.set("ran", static_cast<long>(delivered + static_cast<size_t>(unasked - activity->reported)));
          activity->reported = unasked;
          // What is still under way: the simulator asks again until none of its apps has any.
          out.set("global", static_cast<long>(dispatch::global::waitIdleFor(std::chrono::milliseconds(0))));
          out.set("outbox", static_cast<long>(darwin::waitingToSend()));
          Json::Array names;
          for (auto& name : darwin::takeDelivered()) names.push_back(std::move(name));
          out.set("delivered", std::move(names));
          channel->send(okReply(out));
          return;
        }
        auto handler = name ? handlers.find(*name) : handlers.end();
        if (handler == handlers.end()) {
          channel->send(errorReply("unknown request"));
          return;
        }
        const Json::Array arguments(words->begin() + 1, words->end());
        handler->second(arguments, [channel](Json reply) { channel->send(reply); });
      });
    }
    dispatch_async(dispatch_get_main_queue(), [&ending] { ending = true; });
  });
  // The main queue runs until the channel has closed. runUntil checks `ending` on entry, after each block and
  // once more when it times out: only the checks after a block count blocks.
  const auto done = [&] {
    ++activity->blocks;
    return ending;
  };
  for (;;) {
    --activity->blocks;
    if (dispatch::main::runUntil(done, std::chrono::hours(24))) break;
    --activity->blocks;
  }
  reader.join();
  return 0;
}

}  // namespace sim
