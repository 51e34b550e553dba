// The Settings process of the simulated device: opens the preference pane and drives it as the simulator
// asks.
#include <unistd.h>

#include "arguments.h"
#include "channel.h"
#include "device/processes.h"
#include "dispatch/device_clock.h"
#include "dispatch/dispatch.h"
#include "foundation/objects.h"
#include "foundation/task.h"
#include "json.h"
#include "preferences/Preferences.h"
#include "preferences/specifiers.h"
#include "settings/app.h"
#include "uikit/views.h"
#include "values.h"

namespace {

using sim::colourText;
using sim::Json;
using sim::rect;

settings::App pane;

Json state() {
  settings::PaneState s = pane.state();
  Json view = Json::Object{};
  view.set("titleAlpha", s.titleAlpha);
  view.set("iconAlpha", s.iconAlpha);
  view.set("banner", rect(s.banner));
  view.set("barTitleColor", colourText(s.barTitleColor));
  view.set("barTintColor", colourText(s.barTintColor));
  view.set("translucent", s.barTranslucent);
  Json::Array tasks;
  for (const auto& task : fnd::launchedTasks()) {
    Json::Array launch{task.launchPath};
    for (const auto& argument : task.arguments) launch.push_back(argument);
    tasks.push_back(std::move(launch));
  }
  Json out = Json::Object{};
  out.set("pane", view);
  out.set("tasks", tasks);
  return out;
}

// A stored value (a number, a boolean, text or an array of them) as JSON; null for anything else.
Json plainValue(const objc::id& value) {
  if (auto n = objc::cast<fnd::Number>(value)) {
    if (n->isBool()) return n->boolValue();
    return n->doubleValue();
  }
  if (auto s = objc::cast<fnd::String>(value)) return s->text();
  if (auto a = objc::cast<fnd::Array>(value)) {
    Json::Array items;
    for (const objc::id& item : a->items()) items.push_back(plainValue(item));
    return items;
  }
  return nullptr;
}

// The root page's specifiers as the pane loaded them, each with the value its cell shows now: what a page
// outside the device builds its controls from.
Json specifierList() {
  Json::Array list;
  if (auto items = objc::cast<fnd::Array>(msg::specifiers(pane.rootController())))
    for (const objc::id& item : items->items()) {
      auto s = objc::cast<ps::Specifier>(item);
      if (!s) continue;
      Json entry = Json::Object{};
      entry.set("cell", plainValue(s->property("cell")));
      entry.set("label", plainValue(s->name()));
      entry.set("key", plainValue(s->property("key")));
      entry.set("default", plainValue(s->defaultValue()));
      if (s->cellType() == ps::CellType::Slider) {
        entry.set("min", s->minimum());
        entry.set("max", s->maximum());
      }
      entry.set("validTitles", plainValue(s->titles()));
      entry.set("validValues", plainValue(s->values()));
      entry.set("format", plainValue(s->property("format")));
      entry.set("value",
                s->key() ? plainValue(msg::readPreferenceValue(pane.rootController(), item)) : Json(nullptr));
      list.push_back(std::move(entry));
    }
  Json out = Json::Object{};
  out.set("specifiers", std::move(list));
  return out;
}

std::map<std::string, sim::Handler> handlers() {
  std::map<std::string, sim::Handler> h;
  h["set"] = [](const std::vector<std::string>& args, sim::Reply reply) {
    std::string error;
    if (args.size() != 2 || !pane.setValue(args[0], args[1], &error))
      return reply(sim::errorReply(error.empty() ? "set takes a key and a value" : error));
    dispatch::main::drain();
    reply(sim::okReply());
  };
  h["apply"] = [](const std::vector<std::string>&, sim::Reply reply) {
    if (!pane.tapApply()) return reply(sim::errorReply("the pane has no Apply button"));
    dispatch::main::drain();
    // The restart command runs on its own; the device waits for it here so the next step sees its effect.
    fnd::waitForLaunchedTasks(std::chrono::seconds(10));
    reply(sim::okReply());
  };
  h["scroll"] = [](const std::vector<std::string>& args, sim::Reply reply) {
    auto offset = args.size() == 1 ? sim::finiteNumber(args[0]) : std::nullopt;
    if (!offset) return reply(sim::errorReply("scroll takes a number"));
    pane.scroll(*offset);
    dispatch::main::drain();
    reply(sim::okReply());
  };
  h["wait"] = [](const std::vector<std::string>& args, sim::Reply reply) {
    auto seconds = args.size() == 1 ? sim::finiteNumber(args[0]) : std::nullopt;
    if (!seconds || *seconds < 0) return reply(sim::errorReply("wait takes a number of seconds"));
    dispatch::main::advance(*seconds);
    pane.layout();
    reply(sim::okReply());
  };
  // The device's clock was set (its time is what the Settings app's status bar shows).
  h["clock"] = [](const std::vector<std::string>& args, sim::Reply reply) {
    auto time = args.size() == 1 ? dispatch::device_clock::parse(args[0]) : std::nullopt;
    if (!time) return reply(sim::errorReply("clock takes YYYY-MM-DDTHH:MM"));
    dispatch::device_clock::set(*time);
    reply(sim::okReply());
  };
  h["dump"] = [](const std::vector<std::string>&, sim::Reply reply) { reply(sim::okReply(state())); };
  h["specifiers"] = [](const std::vector<std::string>&, sim::Reply reply) {
    reply(sim::okReply(specifierList()));
  };
  return h;
}

}  // namespace

int main() {
  return sim::serve(handlers(), [] {
    device::registerProcess("Preferences", ::getpid());
    std::string error;
    if (!pane.open(&error)) return sim::errorReply("cannot open the pane: " + error);
    Json ready = Json::Object{};
    ready.set("ready", true);
    return sim::okReply(ready);
  });
}
