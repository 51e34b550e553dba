// The settle step after every scenario line: the device's apps deliver to each other what they posted, until
// none has anything left to deliver, so that the next line sees the device at rest.
#include <chrono>
#include <string>
#include <vector>

#include "device.h"
#include "support/arguments.h"

namespace sim {

namespace {

// Rounds of delivery after a step at most: apps that post to each other without end.
constexpr int kSettleRounds = 1000;

// What a flush reply says is still under way in its app, in words; empty when nothing is.
std::string underWay(const std::string& app, const Json& reply) {
  auto count = [&reply](const char* key) {
    const Json* n = reply.find(key);
    return n && n->number() ? static_cast<long long>(*n->number()) : 0;
  };
  std::vector<std::string> parts;
  auto plural = [](long long n, const char* one) {
    return std::to_string(n) + " " + one + (n == 1 ? "" : "s");
  };
  if (long long ran = count("ran")) {
    std::string names;
    if (const Json* delivered = reply.find("delivered"); delivered && delivered->array())
      for (const Json& name : *delivered->array())
        if (name.string()) names += (names.empty() ? "" : ", ") + printable(*name.string(), 80);
    parts.push_back("ran " + plural(ran, "block") + (names.empty() ? "" : " delivering " + names));
  }
  if (long long busy = count("global")) parts.push_back(plural(busy, "block") + " on the global queue");
  if (long long waiting = count("outbox"))
    parts.push_back(plural(waiting, "notification") + " waiting for a peer");
  std::string text;
  for (const auto& part : parts) text += (text.empty() ? app + " " : ", ") + part;
  return text;
}

}  // namespace

base::Expected<void> Device::settle() {
  if (interrupted()) return base::unexpected("interrupted");
  // A barrier: every app is asked at once to run what was posted to it (after the global queue's work, which
  // may post). Each says how many blocks it ran that no request sent (deliveries, and what they queued)
  // since it was last asked, and what is still under way: work on its global queue, notifications waiting
  // for a peer. Any of that may post to another app, so the apps are asked again until a round in which none
  // ran anything and none has anything under way. Apps that keep each other busy are an error that names
  // what was still under way, after kSettleRounds rounds or the hang limit.
  const auto deadline = std::chrono::steady_clock::now() + hangLimit();
  std::string pending;
  for (int round = 0; round < kSettleRounds && std::chrono::steady_clock::now() < deadline; ++round) {
    std::vector<App*> apps;
    for (App* app : {springboard_.get(), settings_.get()})
      if (app && app->running) apps.push_back(app);
    std::vector<bool> sent;
    for (App* app : apps) sent.push_back(app->channel().send(Json::Array{"flush"}));
    // Every reply is read before any failure is acted on: restarting SpringBoard settles the device again,
    // which must not find the other app's reply still waiting.
    std::vector<std::optional<Json>> replies;
    for (size_t i = 0; i < apps.size(); ++i)
      replies.push_back(sent[i] ? apps[i]->channel().receive(hangLimit()) : std::nullopt);
    pending.clear();
    base::Expected<void> settled;
    for (size_t i = 0; i < apps.size(); ++i) {
      std::string name = apps[i]->name();
      auto reply = answer(apps[i], std::move(replies[i]));
      if (!reply && settled) settled = base::unexpected(reply.error());
      if (std::string busy = reply ? underWay(name, *reply) : ""; !busy.empty())
        pending += (pending.empty() ? "" : "; ") + busy;
    }
    if (!settled || pending.empty()) return settled;
  }
  return base::unexpected("the apps did not settle: " + pending);
}

}  // namespace sim
