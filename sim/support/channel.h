// The control channel between vitreo-sim and the device's app processes: one JSON document per line, over a
// socket pair that the simulator hands each app as file descriptor 3.
//
// A request is an array: the command's name, then its arguments as values (numbers as JSON numbers, true or
// false, text, null for one left out), so an app reads values and never parses words. A reply is an object
// with "ok" and either the command's results or an "error" text. Apps send one unrequested reply when they
// are ready. One thread reads and one thread writes each end.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "json.h"

namespace sim {

inline constexpr int kControlDescriptor = 3;

class Channel {
 public:
  explicit Channel(int fd) : fd_(fd) {}
  Channel(const Channel&) = delete;
  Channel& operator=(const Channel&) = delete;
  ~Channel();
  int fd() const { return fd_; }
  bool send(const Json& message);
  // The next message; nothing on end of file, a malformed line or when `timeout` passes.
  std::optional<Json> receive(std::chrono::milliseconds timeout);

 private:
  int fd_;
  std::string buffer_;
};

// What an app does with a request: its handler answers through `reply`, at once or later, always on the main
// thread, exactly once.
using Reply = std::function<void(Json)>;
using Handler = std::function<void(const Json::Array& arguments, Reply reply)>;

// The argument at `at` as a number, a bool or text; null when it is not there or is of another type.
inline const double* numberAt(const Json::Array& arguments, size_t at) {
  return at < arguments.size() ? arguments[at].number() : nullptr;
}
inline const bool* truthAt(const Json::Array& arguments, size_t at) {
  return at < arguments.size() ? arguments[at].boolean() : nullptr;
}
inline const std::string* textAt(const Json::Array& arguments, size_t at) {
  return at < arguments.size() ? arguments[at].string() : nullptr;
}

Json okReply(Json results = Json::Object{});
Json errorReply(const std::string& message);

// Bytes in a message (the live view's frames): base64 (RFC 4648, padded), which a JSON string carries as it
// is, so that a frame needs no file between the app and the simulator.
std::string toBase64(std::span<const uint8_t> bytes);
// Nothing when `text` is not padded base64: a length that is not a multiple of four, a character outside the
// alphabet, or padding anywhere but at the end.
std::optional<std::string> fromBase64(std::string_view text);

// The requests every app answers alike about the device's clock: ["wait", SECONDS] advances the app's main
// queue by that much and then runs `waited`; ["clock", TIME] sets the device's time (dispatch/device_clock.h,
// in seconds) and then runs `set` (what the app shows of the time). A value of another type, or out of its
// range, is refused.
void addClockHandlers(std::map<std::string, Handler>& handlers, std::function<void()> waited,
                      std::function<void()> set);

// How many times this app's main thread has run something that may have changed its screen: requests other
// than renders, the blocks a "flush" delivered, and blocks no request sent. A render may show again what an
// earlier one drew while this and the device's clock stay as they were then (views change on the main
// thread only). Called from a request's handler, on the main thread.
long long screenChanges();

// Runs an app's side of the channel: `start` runs first on the main thread, then requests are handled on the
// main queue in order until the simulator closes the channel. Every app answers "flush" itself: it delivers
// what other processes have posted, so the simulator's next step sees its effects. Returns the process's exit
// status.
int answerRequests(const std::map<std::string, Handler>& handlers, const std::function<Json()>& start);

}  // namespace sim
