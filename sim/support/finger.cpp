// The finger's requests in an app.
#include "finger.h"

#include <optional>

#include "dispatch/dispatch.h"
#include "uikit/touch.h"
#include "uikit/views.h"

namespace sim {
namespace {

// Reads X at `at` and Y just after it; if either is missing or not a number there is no point, and
// the callers refuse the request.
std::optional<CGPoint> pointOf(const Json::Array& args, size_t at) {
  const double *x = numberAt(args, at), *y = numberAt(args, at + 1);
  if (!x || !y) return std::nullopt;
  return CGPoint{*x, *y};
}

// The lowest window level a touch may land on: all of them unless the request names one.
std::optional<double> levelOf(const Json::Array& args, size_t at) {
  // A LEVEL left off the end becomes a bound far below any practical window level; one that is
  // there but not a number gives nothing, which is refused rather than taken as "all".
  if (args.size() <= at) return -1e300;
  if (const double* level = numberAt(args, at)) return *level;
  return std::nullopt;
}

}  // namespace

void addFingerHandlers(std::map<std::string, Handler>& handlers, std::function<void()> prepare,
                       TouchOutcome outcome) {
  // Shared ending of both requests, captured by value because the handlers outlive this call. The
  // queue is drained before `outcome` looks, so it sees what the touch queued; an error from it
  // replaces the whole reply, keeping to one answer.
  auto finish = [outcome](Json out, const Reply& reply) {
    dispatch::main::drain();
    if (outcome)
      if (auto done = outcome(out); !done) return reply(errorReply(done.error()));
    reply(okReply(out));
  };
  handlers["touch"] = [prepare, finish](const Json::Array& args, Reply reply) {
    const std::string* given = textAt(args, 0);
    // A missing or non-text phase becomes empty and falls through to the last refusal.
    const std::string phase = given ? *given : "";
    if (prepare) prepare();
    Json out = Json::Object{};
    if (phase == "down") {
      auto point = pointOf(args, 1);
      auto level = levelOf(args, 3);
      if (!point || !level) return reply(errorReply("touch down takes X Y [LEVEL]"));
      out.set("taken", ui::touches::down(*point, *level));
    } else if (phase == "move") {
      auto point = pointOf(args, 1);
      // Exactly four arguments, counting the phase: in ["move", 10, 20, 0.5] the point is at 1 and
      // 2, the seconds at 3.
      const double* seconds = args.size() == 4 ? numberAt(args, 3) : nullptr;
      if (!point || !seconds || *seconds < 0) return reply(errorReply("touch move takes X Y SECONDS"));
      ui::touches::moveOver(*point, *seconds);
    } else if (phase == "up") {
      ui::touches::up();
    } else {
      return reply(errorReply("touch takes down, move or up"));
    }
    finish(std::move(out), reply);
  };
  handlers["tap"] = [prepare, finish](const Json::Array& args, Reply reply) {
    auto point = pointOf(args, 0);
    auto level = levelOf(args, 2);
    if (!point || !level) return reply(errorReply("tap takes X Y [LEVEL]"));
    if (prepare) prepare();
    Json out = Json::Object{};
    bool taken = ui::touches::down(*point, *level);
    // Only a touch that a view took is lifted.
    if (taken) ui::touches::up();
    out.set("taken", taken);
    finish(std::move(out), reply);
  };
}

}  // namespace sim
