// The Settings process of the simulated device: shows the list of Settings, opens the preference pane from
// it and drives it as the simulator asks, and renders its screen when it is the app in front.
#include <unistd.h>

#include <memory>

#include "channel.h"
#include "device/processes.h"
#include "dispatch/device_clock.h"
#include "dispatch/dispatch.h"
#include "finger.h"
#include "foundation/objects.h"
#include "foundation/task.h"
#include "json.h"
#include "preferences/Preferences.h"
#include "preferences/specifiers.h"
#include "screen.h"
#include "settings/app.h"
#include "texts.h"
#include "tree.h"
#include "uikit/UIKit.h"
#include "uikit/navigation.h"
#include "uikit/views.h"
#include "values.h"

namespace {

using objc::id;
using sim::colourText;
using sim::Json;
using sim::rect;

settings::App pane;

Json paneState() {
  if (!pane.isOpen()) return nullptr;
  settings::PaneState s = pane.state();
  Json view = Json::Object{};
  view.set("titleAlpha", s.titleAlpha);
  view.set("iconAlpha", s.iconAlpha);
  view.set("offset", s.offset);
  view.set("banner", rect(s.banner));
  view.set("barTitleColor", colourText(s.barTitleColor));
  view.set("barTintColor", colourText(s.barTintColor));
  view.set("translucent", s.barTranslucent);
  return view;
}

// Settings' part of the simulator's dump, under the keys the dump shows it by; and its screen, which the
// dump shows while Settings is in front.
Json state() {
  Json::Array tasks;
  for (const auto& task : fnd::launchedTasks()) {
    Json::Array launch{task.launchPath};
    for (const auto& argument : task.arguments) launch.push_back(argument);
    tasks.push_back(std::move(launch));
  }
  Json panePart = paneState();
  pane.layout();
  Json screen = Json::Object{};
  screen.set("texts", sim::screenTexts(*ui::Screen::main()));
  screen.set("tree", sim::viewTree(*ui::Screen::main()));
  // The page in front: its navigation item's title.
  id page = msg::topViewController(pane.enclosingNavigationController());
  if (auto nested = objc::cast<ui::NavigationController>(page)) page = id(nested->topViewController());
  Json dump = Json::Object{};
  dump.set("settingsPage", fnd::text(msg::title(page)).value_or(""));
  dump.set("pane", std::move(panePart));
  dump.set("tasks", tasks);
  Json out = Json::Object{};
  out.set("dump", std::move(dump));
  out.set("screen", std::move(screen));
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
  if (auto items = objc::cast<fnd::Array>(msg::specifiers(pane.lastRootController())))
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
      entry.set("value", s->key() ? plainValue(msg::readPreferenceValue(pane.lastRootController(), item))
                                  : Json(nullptr));
      list.push_back(std::move(entry));
    }
  Json out = Json::Object{};
  out.set("specifiers", std::move(list));
  return out;
}

std::map<std::string, sim::Handler> handlers() {
  std::map<std::string, sim::Handler> h;
  h["set"] = [](const Json::Array& args, sim::Reply reply) {
    const std::string *key = sim::textAt(args, 0), *value = sim::textAt(args, 1);
    if (args.size() != 2 || !key || !value) return reply(sim::errorReply("set takes a key and a value"));
    if (auto set = pane.setValue(*key, *value); !set) return reply(sim::errorReply(set.error()));
    dispatch::main::drain();
    reply(sim::okReply());
  };
  h["apply"] = [](const Json::Array&, sim::Reply reply) {
    if (!pane.tapApply()) return reply(sim::errorReply("the pane has no Apply button"));
    dispatch::main::drain();
    // The restart command runs on its own; the device waits for it here so the next step sees its effect.
    if (!fnd::waitForLaunchedTasks(std::chrono::seconds(10)))
      return reply(sim::errorReply("Apply's restart command did not end within 10 s"));
    reply(sim::okReply());
  };
  // The finger; a touch that launched a task (Apply's restart command) says so, once the task has run.
  auto launchedBefore = std::make_shared<size_t>(0);
  sim::addFingerHandlers(
      h,
      [launchedBefore] {
        *launchedBefore = fnd::launchedTasks().size();
        pane.layout();
      },
      [launchedBefore](Json& out) -> base::Status {
        bool launched = fnd::launchedTasks().size() > *launchedBefore;
        if (launched && !fnd::waitForLaunchedTasks(std::chrono::seconds(10)))
          return base::unexpected("the task the touch launched did not end within 10 s");
        pane.layout();
        out.set("launched", launched);
        return {};
      });
  h["back"] = [](const Json::Array&, sim::Reply reply) {
    if (!pane.back())
      return reply(sim::errorReply("Settings shows its first page: there is no page to go back to"));
    dispatch::main::drain();
    reply(sim::okReply());
  };
  // The app comes in front, or goes to the background (still running).
  h["show"] = [](const Json::Array&, sim::Reply reply) {
    pane.appear();
    dispatch::main::drain();
    reply(sim::okReply());
  };
  h["hide"] = [](const Json::Array&, sim::Reply reply) {
    pane.disappear();
    dispatch::main::drain();
    reply(sim::okReply());
  };
  h["render"] = [render = sim::renderHandler()](const Json::Array& args, sim::Reply reply) {
    pane.layout();
    render(args, std::move(reply));
  };
  h["scroll"] = [](const Json::Array& args, sim::Reply reply) {
    const double* offset = args.size() == 1 ? sim::numberAt(args, 0) : nullptr;
    if (!offset) return reply(sim::errorReply("scroll takes a number"));
    pane.scroll(*offset);
    dispatch::main::drain();
    reply(sim::okReply());
  };
  // The device's clock moved or was set (its time is what the Settings app's status bar shows).
  sim::addClockHandlers(
      h, [] { pane.layout(); }, [] { pane.layout(); });
  h["dump"] = [](const Json::Array&, sim::Reply reply) { reply(sim::okReply(state())); };
  h["specifiers"] = [](const Json::Array&, sim::Reply reply) { reply(sim::okReply(specifierList())); };
  return h;
}

}  // namespace

int main() {
  return sim::answerRequests(handlers(), [] {
    if (!device::registerProcess("Preferences", ::getpid()))
      return sim::errorReply("cannot enter Settings in the device's process table");
    if (auto launched = pane.launch(); !launched)
      return sim::errorReply("cannot open Settings: " + launched.error());
    Json ready = Json::Object{};
    ready.set("ready", true);
    return sim::okReply(ready);
  });
}
