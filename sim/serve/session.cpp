// The live session: lines from the page run on the device, the clock that follows real time, the frames.
#include "serve/session.h"

#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <random>
#include <sstream>

#include "cg/codec.h"
#include "commands.h"
#include "device/files.h"
#include "scenario.h"
#include "serve/archive.h"

namespace sim {
namespace {

// The file name parse errors and run errors carry for a page's line; the page is told the message alone.
constexpr const char* kPageFile = "page";
// The most read back of a file the session wrote: the exact screen, an uploaded picture (16 MiB at most).
constexpr size_t kMaxRead = size_t(64) << 20;
// The record of lines, so that the saved session, with its header and a last wait, is a scenario
// `vitreo-sim run` reads; a wait line before a line takes at most kWaitLine.
constexpr size_t kMaxRecord = kMaxScenarioBytes - (size_t(64) << 10);
constexpr size_t kWaitLine = 40;
constexpr const char* kRecordFull =
    "the session's record is as long as a scenario may be: save it as a scenario and start again";
// All uploaded pictures the session keeps, together.
constexpr size_t kMaxUploads = size_t(64) << 20;
// A frame of the live view at 60 a second.
constexpr auto kFrameInterval = std::chrono::microseconds(16667);
// The live view at the phone's point size, a third of its pixels each way: what the page shows it at.
constexpr int kLiveShrink = 3;
// The JPEG quality of the live view's large pictures: no blocks or ringing a person sees at the page's size.
constexpr int kLiveQuality = 88;

using Rect = std::array<int, 4>;  // x, y, width, height

// The smallest rectangle holding every pixel where `a` and `b`, of one size, differ; nothing when none does.
std::optional<Rect> changedRect(const cg::Bitmap& a, const cg::Bitmap& b) {
  const size_t rowBytes = a.bytesPerRow();
  int top = 0, bottom = a.height;
  while (top < bottom && std::memcmp(a.row(top), b.row(top), rowBytes) == 0) ++top;
  if (top == bottom) return std::nullopt;
  while (std::memcmp(a.row(bottom - 1), b.row(bottom - 1), rowBytes) == 0) --bottom;
  int left = a.width, right = 0;
  auto differs = [&](int x, int y) { return std::memcmp(a.row(y) + 4 * x, b.row(y) + 4 * x, 4) != 0; };
  for (int y = top; y < bottom; ++y) {
    for (int x = 0; x < left; ++x)
      if (differs(x, y)) {
        left = x;
        break;
      }
    for (int x = a.width - 1; x >= right; --x)
      if (differs(x, y)) {
        right = x + 1;
        break;
      }
  }
  return Rect{left, top, right - left, bottom - top};
}

// A picture of `rect` of `pixels` for the live view. While it is a small part of the screen (a control's
// value, a label, a switch) it is the pixels themselves, RGBA rows: exact, and the page puts them on its
// canvas as they come, with no decoding to wait for (the screen is opaque, so its premultiplied pixels are
// the canvas's straight ones). A large part (a slide, another page) is JPEG, which the browser decodes off
// its main thread, at a quality whose loss a person does not see on a moving frame. `whole` is always JPEG:
// the picture a page that has nothing yet starts from.
Session::Frame picture(const cg::Bitmap& pixels, const Rect& rect, bool whole = false) {
  cg::Bitmap part = cg::Bitmap::uninitialised(rect[2], rect[3]);
  for (int y = 0; y < rect[3]; ++y)
    std::memcpy(part.row(y), pixels.row(rect[1] + y) + size_t(rect[0]) * 4, part.bytesPerRow());
  const bool raw =
      !whole && size_t(rect[2]) * size_t(rect[3]) * 8 <= size_t(pixels.width) * size_t(pixels.height);
  Session::Frame frame;
  frame.width = pixels.width;
  frame.height = pixels.height;
  frame.rect = rect;
  if (raw) {
    frame.picture = std::make_shared<const std::string>(part.pixels.begin(), part.pixels.end());
    frame.type = "application/octet-stream";
  } else {
    auto bytes = cg::codec::encodeJpeg(part, kLiveQuality);
    frame.picture = std::make_shared<const std::string>(bytes.begin(), bytes.end());
  }
  return frame;
}

// The live frame's pixels from the memory file the app put them into, of the size its reply gives.
std::optional<cg::Bitmap> readPixels(int fd, const Json& reply) {
  const Json* size = reply.find("size");
  const Json::Array* sides = size ? size->array() : nullptr;
  const double* width = sides && sides->size() == 2 ? (*sides)[0].number() : nullptr;
  const double* height = sides && sides->size() == 2 ? (*sides)[1].number() : nullptr;
  if (!width || !height || *width < 1 || *height < 1 || *width > 16384 || *height > 16384)
    return std::nullopt;
  cg::Bitmap pixels = cg::Bitmap::uninitialised(int(*width), int(*height));
  size_t done = 0;
  while (done < pixels.pixels.size()) {
    ssize_t n = ::pread(fd, pixels.pixels.data() + done, pixels.pixels.size() - done, off_t(done));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return std::nullopt;
    done += size_t(n);
  }
  return pixels;
}

std::string withoutPlace(const std::string& error) {
  std::string place = std::string(kPageFile) + ":1: ";
  return error.starts_with(place) ? error.substr(place.size()) : error;
}

// Milliseconds as seconds for `wait`: "1.921", "0.5", "2".
std::string secondsText(int64_t milliseconds) {
  char text[32];
  std::snprintf(text, sizeof text, "%lld.%03lld", static_cast<long long>(milliseconds / 1000),
                static_cast<long long>(milliseconds % 1000));
  std::string out = text;
  out.erase(out.find_last_not_of('0') + 1);
  if (out.ends_with('.')) out.pop_back();
  return out;
}

// The key of a `set` line, or nothing for any other line.
std::optional<std::string> keySet(const std::string& line) {
  std::istringstream words(line);
  std::string name, key;
  words >> name >> key;
  if (name != "set" || key.empty()) return std::nullopt;
  return key;
}

std::string randomId() {
  std::random_device source;
  char text[16];
  std::snprintf(text, sizeof text, "%08x", static_cast<unsigned>(source()));
  return text;
}

Json failure(const std::string& error) {
  Json body = Json::Object{};
  body.set("ok", false);
  body.set("error", error);
  return body;
}

std::optional<std::string> readWhole(const std::filesystem::path& file) {
  auto bytes = device::readFileBounded(file, kMaxRead);
  if (!bytes) return std::nullopt;
  return std::string(bytes->begin(), bytes->end());
}

}  // namespace

Session::Session(Device& device, std::filesystem::path folder)
    : runner_(device, folder, false), folder_(std::move(folder)), id_(randomId()) {}

Session::~Session() {
  stop();
  if (liveFile_ >= 0) ::close(liveFile_);
}

base::Expected<void> Session::start() {
  base::MutexLock guard(deviceLock_);
  // Settings starts with the device (its specifiers build the page's controls); "scroll 0" starts it in
  // the replay too, so the replayed state has the pane as this one does.
  for (const char* line : {"boot", "lock", "scroll 0"}) {
    if (auto ran = runLines(line); !ran) return ran;
    record(line);
  }
  if (auto rendered = renderFrame(); !rendered) return rendered;
  startsSeen_ = runner_.springBoardStarts();
  lastTick_ = lastChange_ = lastRender_ = Clock::now();
  ticker_ = std::thread([this] { tickerLoop(); });
  return {};
}

void Session::stop() {
  {
    base::MutexLock guard(eventLock_);
    stopping_ = true;
  }
  changed_.notify_all();
  if (ticker_.joinable()) ticker_.join();
}

bool Session::stopping() {
  base::MutexLock guard(eventLock_);
  return stopping_;
}

base::Expected<void> Session::runLines(const std::string& text, std::vector<std::string>* output) {
  auto scenario = parseScenario(text, kPageFile, folder_);
  if (!scenario) return base::unexpected(withoutPlace(scenario.error()));
  runner_.capture(output);
  int failed = runner_.failedChecks();
  auto ran = runner_.run(*scenario);
  runner_.capture(nullptr);
  if (!ran) return base::unexpected(withoutPlace(ran.error()));
  // A failed check prints what it expected and found: that is the line's error.
  if (runner_.failedChecks() != failed)
    return base::unexpected(withoutPlace(output && !output->empty() ? output->back() : "a check failed"));
  return {};
}

void Session::record(const std::string& line) {
  // A control moved through many values (the slider) is one `set` of the last: with no other line between,
  // the earlier values of the key are overwritten anyway, and the time waited between them stays before it.
  auto key = keySet(line);
  if (key && !lines_.empty() && keySet(lines_.back().line) == key) {
    Recorded& last = lines_.back();
    recordBytes_ -= last.line.size() + 1;
    if (last.waitedBefore == 0 && unrecordedWait_ > 0) recordBytes_ += kWaitLine;
    last.waitedBefore += unrecordedWait_;
    last.line = line;
  } else {
    if (unrecordedWait_ > 0) recordBytes_ += kWaitLine;
    lines_.push_back({unrecordedWait_, line});
  }
  recordBytes_ += line.size() + 1;
  unrecordedWait_ = 0;
}

bool Session::recordHolds(const std::string& line) const {
  return recordBytes_ + kWaitLine + line.size() + 1 <= kMaxRecord;
}

base::Expected<int64_t> Session::catchUp(Clock::time_point now) {
  auto milliseconds = std::chrono::duration_cast<std::chrono::milliseconds>(now - lastTick_).count();
  if (milliseconds <= 0) return int64_t(0);
  if (auto waited = runLines("wait " + secondsText(milliseconds)); !waited)
    return base::unexpected(waited.error());
  lastTick_ += std::chrono::milliseconds(milliseconds);
  waitedSinceFrame_ += double(milliseconds) / 1000;
  unrecordedWait_ += milliseconds;
  return milliseconds;
}

base::Expected<void> Session::renderFrame(bool byTick) {
  // The app in front puts its screen's pixels into a memory file of ours, which is kept for the session so
  // that its pages stay in memory from one frame to the next.
  if (liveFile_ < 0) liveFile_ = ::memfd_create("live-frame", MFD_CLOEXEC);
  if (liveFile_ < 0)
    return base::unexpected("no memory file for the live frame: " + std::string(std::strerror(errno)));
  const std::string path = "/proc/" + std::to_string(::getpid()) + "/fd/" + std::to_string(liveFile_);
  auto reply = runner_.askScreen({"render", "live-frame", kLiveShrink, "pixels", path});
  if (!reply) return base::unexpected(reply.error());
  lastRender_ = Clock::now();
  const Json* due = reply->find("dueIn");
  dueSoon_ = due && due->number() && *due->number() < 1.0;
  dueAfterFrame_ = due && due->number() ? std::optional<double>(*due->number()) : std::nullopt;
  waitedSinceFrame_ = 0;
  auto pixels = readPixels(liveFile_, *reply);
  if (!pixels) return base::unexpected("the app in front gave no live frame");

  std::shared_ptr<Shown> before;
  {
    base::MutexLock guard(eventLock_);
    before = shown_;
  }
  Rect rect{0, 0, pixels->width, pixels->height};
  if (before && before->pixels.width == pixels->width && before->pixels.height == pixels->height) {
    auto changed = changedRect(before->pixels, *pixels);
    if (!changed) return {};
    rect = *changed;
  }
  auto next = std::make_shared<Shown>();
  next->number = before ? before->number + 1 : 1;
  next->patch = picture(*pixels, rect);
  next->patch.number = next->number;
  next->pixels = std::move(*pixels);
  // A change of the whole screen (a slide, another app) is the whole frame: it is not encoded twice.
  if (rect == Rect{0, 0, next->pixels.width, next->pixels.height})
    std::call_once(next->encoded, [&next] { next->whole = next->patch; });
  {
    base::MutexLock guard(eventLock_);
    shown_ = std::move(next);
    announce();
  }
  if (byTick) lastChange_ = Clock::now();
  return {};
}

const Session::Frame& Session::whole(Shown& shown) {
  std::call_once(shown.encoded, [&shown] {
    shown.whole = picture(shown.pixels, {0, 0, shown.pixels.width, shown.pixels.height}, true);
    shown.whole.number = shown.number;
  });
  return shown.whole;
}

void Session::announce() {
  if (listener_) listener_({shown_ ? shown_->number : 0, linesRun_});
}

Session::Answer Session::command(const std::string& text) {
  if (text.find_first_of("\r\n") != std::string::npos) return {400, failure("one line at a time")};
  std::string line = text;
  line.erase(0, line.find_first_not_of(" \t"));
  line.erase(line.find_last_not_of(" \t") + 1);
  if (auto refusal = pageRefusal(line)) return {403, failure(*refusal)};
  base::MutexLock guard(deviceLock_);
  return runLine(line);
}

Session::Answer Session::runLine(const std::string& line) {
  std::vector<std::string> output;
  bool recorded = !line.empty() && !line.starts_with("#");
  if (recorded && !recordHolds(line)) return {413, failure(kRecordFull)};
  const CommandRow* row = findCommand(line.substr(0, line.find_first_of(" \t")));
  const bool looked = line.empty() || line.starts_with("#") || (row && row->onlyLooks);
  // The time that passed before the line is waited first, and the clock moves on from when it has run. A
  // line that only looks moves no clock: it sees the device as the live view shows it (the ticker keeps that
  // within a frame while anything is due). Less than a frame of the live view since the clock last moved
  // passes into the next wait: lines in quick succession (a slider's) each cost no wait of their own.
  const auto arrived = Clock::now();
  const bool catchingUp = !looked && arrived - lastTick_ >= kFrameInterval;
  if (catchingUp)
    if (auto waited = catchUp(arrived); !waited) return {500, failure(waited.error())};
  if (auto ran = runLines(line, &output); !ran) return {400, failure(ran.error())};
  lastTick_ = catchingUp ? Clock::now() : lastTick_ + (Clock::now() - arrived);
  if (recorded) record(line);
  if (runner_.springBoardStarts() != startsSeen_) waiting_.clear();
  startsSeen_ = runner_.springBoardStarts();
  if (auto key = keySet(line); key && std::find(waiting_.begin(), waiting_.end(), *key) == waiting_.end())
    waiting_.push_back(*key);
  // A new frame only when the line may have changed the screen, or the clock has reached what was due.
  const bool fellDue = dueAfterFrame_ && waitedSinceFrame_ >= *dueAfterFrame_;
  double frameMilliseconds = -1;
  if (!looked || fellDue) {
    const auto started = Clock::now();
    if (auto rendered = renderFrame(); !rendered) return {400, failure(rendered.error())};
    frameMilliseconds = std::chrono::duration<double, std::milli>(Clock::now() - started).count();
  }
  uint64_t frame;
  {
    base::MutexLock events(eventLock_);
    ++linesRun_;
    frame = shown_ ? shown_->number : 0;
    announce();
  }
  changed_.notify_all();
  Json::Array lines;
  for (auto& l : output) lines.push_back(l);
  Json body = Json::Object{};
  body.set("ok", true);
  body.set("output", lines);
  body.set("frame", static_cast<unsigned long>(frame));
  body.set("session", id_);
  return {200, body, frameMilliseconds};
}

Session::Answer Session::artwork(const std::string& bytes) {
  std::span<const uint8_t> data(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size());
  static const uint8_t kPng[] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'};
  bool png = bytes.size() > sizeof kPng && std::equal(kPng, kPng + sizeof kPng, data.begin());
  if (!png && !cg::codec::isJpeg(data)) return {400, failure("artwork is a PNG or JPEG picture")};
  // One upload at a time: a picture is decoded whole here (a JPEG at an eighth of its size, whose pixels are
  // not kept) before it is kept, so only pictures the device can show take room in the session.
  base::MutexLock uploading(uploadLock_);
  bool decodes = png ? bool(cg::codec::decode(data)) : cg::codec::sumJpegScaled(data, 8).has_value();
  if (!decodes) return {400, failure("the picture does not decode (cut, corrupt or too large)")};
  size_t hash = std::hash<std::string>{}(bytes);
  std::vector<std::string> output;
  uint64_t frame;
  {
    base::MutexLock guard(deviceLock_);
    // The same picture sent again is the file already kept.
    std::string name;
    for (const Upload& upload : uploads_)
      if (upload.size == bytes.size() && upload.hash == hash && readWhole(folder_ / upload.name) == bytes)
        name = upload.name;
    bool fresh = name.empty();
    if (fresh && uploadBytes_ + bytes.size() > kMaxUploads)
      return {413, failure("the session keeps at most " + std::to_string(kMaxUploads >> 20) +
                           " MiB of uploaded pictures: choose one sent before, or save the session and start "
                           "again")};
    if (fresh) name = "artwork-" + std::to_string(++artworkCount_) + (png ? ".png" : ".jpg");
    std::string line = "nowplaying " + name;
    if (!recordHolds(line)) return {413, failure(kRecordFull)};
    if (fresh && !device::writeFileAtomically(folder_ / name, data))
      return {500, failure("cannot keep the uploaded picture")};
    // A picture the session does not name is not kept.
    auto forget = [&] {
      std::error_code ignored;
      if (fresh) std::filesystem::remove(folder_ / name, ignored);
    };
    if (auto waited = catchUp(Clock::now()); !waited) {
      forget();
      return {500, failure(waited.error())};
    }
    if (auto ran = runLines("nowplaying " + (folder_ / name).string(), &output); !ran) {
      forget();
      return {400, failure(ran.error())};
    }
    lastTick_ = Clock::now();
    if (fresh) {
      uploads_.push_back({name, bytes.size(), hash});
      uploadBytes_ += bytes.size();
      artworkNames_.push_back(name);
    }
    record(line);
    // The picture may be read off the main queue: the screen is watched closely for a while.
    lastChange_ = Clock::now();
    if (auto rendered = renderFrame(); !rendered) return {400, failure(rendered.error())};
    base::MutexLock events(eventLock_);
    ++linesRun_;
    frame = shown_ ? shown_->number : 0;
    announce();
  }
  changed_.notify_all();
  Json body = Json::Object{};
  body.set("ok", true);
  body.set("output", Json::Array{});
  body.set("frame", static_cast<unsigned long>(frame));
  body.set("session", id_);
  return {200, body};
}

Session::Answer Session::snapshot() {
  base::MutexLock guard(deviceLock_);
  // The screen now becomes the reference, and the check that it is still so is the session's next line.
  std::string name = "snapshot-" + std::to_string(snapshots_ + 1) + ".png";
  if (auto waited = catchUp(Clock::now()); !waited) return {500, failure(waited.error())};
  if (auto rendered = runLines("render " + name); !rendered) return {500, failure(rendered.error())};
  if (auto written = runner_.awaitRenders(); !written) return {500, failure(written.error())};
  ++snapshots_;
  Answer answer = runLine("expect-screen " + name);
  if (answer.status == 200) answer.body.set("line", "expect-screen " + name);
  return answer;
}

std::string Session::scenarioText() const {
  std::string text =
      "# A session of vitreo-sim serve: every line the page ran, with the time between them.\n"
      "# Replay it with: vitreo-sim run THIS_FILE (or vitreo-sim test on its folder)\n";
  for (const auto& [waited, line] : lines_) {
    if (waited > 0) text += "wait " + secondsText(waited) + "\n";
    text += line + "\n";
  }
  if (unrecordedWait_ > 0) text += "wait " + secondsText(unrecordedWait_) + "\n";
  return text;
}

base::Expected<std::string> Session::archive() {
  base::MutexLock guard(deviceLock_);
  std::vector<ArchiveMember> members{{"vitreo-session/session.scenario", scenarioText()}};
  std::vector<std::string> files = artworkNames_;
  // The references the checks name (a snapshot's picture, a tree's text), kept beside the scenario.
  for (const auto& [waited, line] : lines_) {
    std::istringstream words(line);
    std::string name, file;
    words >> name >> file;
    if ((name == "expect-screen" || name == "expect-tree") &&
        std::find(files.begin(), files.end(), file) == files.end())
      files.push_back(file);
  }
  for (const auto& file : files) {
    auto content = readWhole(folder_ / file);
    if (!content) return base::unexpected("cannot read " + file + " of the session");
    members.push_back({"vitreo-session/" + file, std::move(*content)});
  }
  return tarGz(members, std::time(nullptr));
}

Json Session::state() {
  base::MutexLock guard(deviceLock_);
  auto state = runner_.dump();
  return state ? *state : failure(state.error());
}

Session::Answer Session::specifiers() {
  base::MutexLock guard(deviceLock_);
  auto reply = runner_.askSettings({"specifiers"});
  if (!reply) return {500, failure(reply.error())};
  Json body = Json::Object{};
  const Json* list = reply->find("specifiers");
  body.set("specifiers", list ? *list : Json(Json::Array{}));
  Json::Array waiting;
  for (const auto& key : waiting_) waiting.push_back(key);
  body.set("waitingForApply", waiting);
  return {200, body};
}

base::Expected<std::string> Session::screenPng() {
  base::MutexLock guard(deviceLock_);
  if (auto rendered = runLines("render screen.png"); !rendered) return base::unexpected(rendered.error());
  auto png = readWhole(folder_ / "screen.png");
  if (!png) return base::unexpected("cannot read the rendered screen");
  return std::move(*png);
}

Json Session::saved() {
  base::MutexLock guard(deviceLock_);
  std::string text = scenarioText();
  Json::Array names;
  for (const auto& name : artworkNames_) names.push_back(name);
  auto state = runner_.dump();
  Json body = Json::Object{};
  body.set("scenario", text);
  body.set("artwork", names);
  body.set("state", state ? *state : Json(nullptr));
  return body;
}

std::optional<std::string> Session::artworkFile(const std::string& name) {
  base::MutexLock guard(deviceLock_);
  for (const auto& known : artworkNames_)
    if (known == name) return readWhole(folder_ / name);
  return std::nullopt;
}

Session::Frame Session::frame() {
  std::shared_ptr<Shown> now;
  {
    base::MutexLock guard(eventLock_);
    now = shown_;
  }
  return now ? whole(*now) : Frame{};
}

Session::Frame Session::frameSince(uint64_t shown) {
  std::shared_ptr<Shown> now;
  {
    base::MutexLock guard(eventLock_);
    now = shown_;
  }
  if (!now) return {};
  return shown + 1 == now->number ? now->patch : whole(*now);
}

uint64_t Session::frameNumber() {
  base::MutexLock guard(eventLock_);
  return shown_ ? shown_->number : 0;
}

Session::Events Session::events() {
  base::MutexLock guard(eventLock_);
  return {shown_ ? shown_->number : 0, linesRun_};
}

void Session::setListener(std::function<void(Events)> listener) {
  base::MutexLock guard(eventLock_);
  listener_ = std::move(listener);
}

void Session::tick() {
  base::MutexLock guard(deviceLock_);
  // A failed wait or frame is the next line's to report: the ticker only keeps the clock and the view going.
  if (auto waited = catchUp(Clock::now()); !waited || *waited == 0) return;
  (void)renderFrame(true);
}

void Session::tickerLoop() {
  // Quick while the screen moves (the app in front has a block due within a second, such as an animation's
  // end, or a tick's frame changed lately), once a second while it is still; counted from the last frame
  // made, so that a line's own frame is not made twice and a tick does not hold up the next line.
  constexpr auto kMoving = kFrameInterval;
  constexpr auto kStill = std::chrono::seconds(1);
  constexpr auto kSettled = std::chrono::milliseconds(500);
  for (;;) {
    Clock::time_point due;
    {
      base::MutexLock guard(deviceLock_);
      bool moving = dueSoon_ || Clock::now() - lastChange_ < kSettled;
      Clock::duration every = moving ? Clock::duration(kMoving) : kStill;
      // Lines in quick succession hold the clock back no more than a second interval.
      due = std::min(lastRender_ + every, lastTick_ + 2 * every);
    }
    {
      base::MutexLock guard(eventLock_);
      uint64_t lines = linesRun_;
      // A line run meanwhile moves the time due: it is worked out again.
      if (changed_.wait_until(guard.native(), due, [&]() VITREO_REQUIRES(eventLock_) {
            return stopping_ || linesRun_ != lines;
          })) {
        if (stopping_) return;
        continue;
      }
    }
    if (Device::interrupted()) return;
    tick();
  }
}

}  // namespace sim
