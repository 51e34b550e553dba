// The control channel: line-framed JSON over a socket, and the app side's request loop.
#include "channel.h"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <thread>

#include "darwin/notify.h"
#include "dispatch/dispatch.h"

namespace sim {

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

int serve(const std::map<std::string, Handler>& handlers, const std::function<Json()>& start) {
  dispatch::main::bindToCurrentThread();
  auto channel = std::make_shared<Channel>(kControlDescriptor);
  channel->send(start());

  // Requests are read on their own thread and handled on the main queue, one after another.
  std::thread reader([channel, &handlers] {
    for (;;) {
      auto request = channel->receive(std::chrono::hours(24 * 365));
      if (!request) break;
      dispatch_async(dispatch_get_main_queue(), [channel, &handlers, request = std::move(*request)] {
        std::vector<std::string> words;
        if (const Json::Array* a = request.array())
          for (const Json& word : *a)
            if (const std::string* s = word.string()) words.push_back(*s);
        if (words.size() == 1 && words.front() == "flush") {
          darwin::flushIncoming();
          dispatch::main::drain();
          channel->send(okReply());
          return;
        }
        auto handler = words.empty() ? handlers.end() : handlers.find(words.front());
        if (handler == handlers.end()) {
          channel->send(errorReply("unknown request"));
          return;
        }
        words.erase(words.begin());
        handler->second(words, [channel](Json reply) { channel->send(reply); });
      });
    }
    dispatch_async(dispatch_get_main_queue(), [] { dispatch::main::stop(); });
  });
  dispatch::main::run();
  reader.join();
  return 0;
}

}  // namespace sim
