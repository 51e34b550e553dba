// SpringBoard's icons: the sample applications, their pictures, and the icon controller, model and icons.
#include <cmath>
#include <map>

#include "foundation/objects.h"
#include "objc/define.h"
#include "springboard/SpringBoard.h"
#include "springboard/host.h"
#include "uikit/views.h"

namespace springboard {

using objc::id;

const std::vector<App>& sampleApps() {
  static const std::vector<App> apps = [] {
    const char* names[] = {
        "com.apple.mobilephone", "com.apple.MobileSMS", "com.apple.mobilesafari",    "com.apple.Music",
        "com.apple.mobilemail",  "com.apple.mobilecal", "com.apple.Preferences",     "com.apple.camera",
        "com.apple.Maps",        "com.apple.weather",   "com.apple.mobilenotes",     "com.apple.reminders",
        "com.apple.stocks",      "com.apple.news",      "com.apple.podcasts",        "com.apple.AppStore",
        "com.apple.Health",      "com.apple.Passbook",  "com.apple.calculator",      "com.apple.compass",
        "com.apple.facetime",    "com.apple.tips",      "com.apple.mobileslideshow", "com.apple.Bridge"};
    std::vector<App> list;
    int i = 0;
    for (const char* name : names) {
      double hue = i++ / 24.0 * 6.283;
      list.push_back({name, 0.5 + 0.45 * std::sin(hue), 0.5 + 0.45 * std::sin(hue + 2.09),
                      0.5 + 0.45 * std::sin(hue + 4.19)});
    }
    list[6] = {"com.apple.Preferences", 0.55, 0.56, 0.6};  // Settings is grey, as users know it
    return list;
  }();
  return apps;
}

id iconPicture(const App& app, double scale) {
  int size = static_cast<int>(std::lround(60 * scale)), inset = size / 4;
  cg::Bitmap pixels(size, size);
  for (int y = 0; y < size; ++y)
    for (int x = 0; x < size; ++x) {
      bool inner = x >= inset && x < size - inset && y >= inset && y < size - inset;
      double lift = inner ? 0.35 : 0.0;
      uint8_t* p = pixels.row(y) + 4 * x;
      p[0] = static_cast<uint8_t>(std::lround(255 * (app.red + (1 - app.red) * lift)));
      p[1] = static_cast<uint8_t>(std::lround(255 * (app.green + (1 - app.green) * lift)));
      p[2] = static_cast<uint8_t>(std::lround(255 * (app.blue + (1 - app.blue) * lift)));
      p[3] = 255;
    }
  return objc::make<ui::Image>(objc::make<cg::Image>(std::move(pixels), true), scale);
}

namespace {

class ApplicationIcon : public objc::Object {
 public:
  App app;
  // Format 2 is the home screen's icon; other formats have no picture here.
  id getIconImage(int32_t format) const {
    return format == 2 ? iconPicture(app, ui::Screen::main()->scale()) : id();
  }
};

class IconModel : public objc::Object {
 public:
  id applicationIconForBundleIdentifier(const id& bundleIdentifier) const {
    auto name = fnd::text(bundleIdentifier);
    if (!name) return nullptr;
    for (const App& app : sampleApps())
      if (app.bundleIdentifier == *name) {
        auto icon = objc::make<ApplicationIcon>();
        icon->app = app;
        return icon;
      }
    return nullptr;
  }
};

class IconViewMap : public objc::Object {
 public:
  id iconModel() const { return model_; }

 private:
  id model_ = objc::make<IconModel>();
};

class IconController : public objc::Object {
 public:
  static id sharedInstance() {
    static const id shared = objc::class_createInstance(objc::objc_getClass("SBIconController"));
    return shared;
  }
  id homescreenIconViewMap() const { return map_; }

 private:
  id map_ = objc::make<IconViewMap>();
};

}  // namespace

void registerIconClasses() {
  using objc::ClassBuilder;
  objc::Class root = objc::NSObjectClass();
  ClassBuilder<IconController>("SBIconController", root)
      .classMethod<&IconController::sharedInstance>(msg::sharedInstance)
      .method<&IconController::homescreenIconViewMap>(msg::homescreenIconViewMap);
  ClassBuilder<IconViewMap>("SBHomeScreenIconViewMap", root).method<&IconViewMap::iconModel>(msg::iconModel);
  ClassBuilder<IconModel>("SBIconModel", root)
      .method<&IconModel::applicationIconForBundleIdentifier>(msg::applicationIconForBundleIdentifier);
  ClassBuilder<ApplicationIcon>("SBApplicationIcon", root)
      .method<&ApplicationIcon::getIconImage>(msg::getIconImage);
}

}  // namespace springboard
