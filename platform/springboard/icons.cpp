// SpringBoard's icons: the sample applications, their pictures, and the icon controller, model and icons.
#include <algorithm>
#include <cmath>
#include <map>
#include <memory>

#include "base/thread_safety.h"
#include "foundation/objects.h"
#include "objc/define.h"
#include "picture_cache.h"
#include "springboard/SpringBoard.h"
#include "springboard/host.h"
#include "uikit/views.h"

namespace springboard {

using objc::id;

const std::vector<App>& sampleApps() {
  static const std::vector<App> apps = [] {
    const std::pair<const char*, const char*> named[] = {{"com.apple.mobilephone", "Phone"},
                                                         {"com.apple.MobileSMS", "Messages"},
                                                         {"com.apple.mobilesafari", "Safari"},
                                                         {"com.apple.Music", "Music"},
                                                         {"com.apple.mobilemail", "Mail"},
                                                         {"com.apple.mobilecal", "Calendar"},
                                                         {"com.apple.Preferences", "Settings"},
                                                         {"com.apple.camera", "Camera"},
                                                         {"com.apple.Maps", "Maps"},
                                                         {"com.apple.weather", "Weather"},
                                                         {"com.apple.mobilenotes", "Notes"},
                                                         {"com.apple.reminders", "Reminders"},
                                                         {"com.apple.stocks", "Stocks"},
                                                         {"com.apple.news", "News"},
                                                         {"com.apple.podcasts", "Podcasts"},
                                                         {"com.apple.AppStore", "App Store"},
                                                         {"com.apple.Health", "Health"},
                                                         {"com.apple.Passbook", "Wallet"},
                                                         {"com.apple.calculator", "Calculator"},
                                                         {"com.apple.compass", "Compass"},
                                                         {"com.apple.facetime", "FaceTime"},
                                                         {"com.apple.tips", "Tips"},
                                                         {"com.apple.mobileslideshow", "Photos"},
                                                         {"com.apple.Bridge", "Watch"}};
    std::vector<App> list;
    int i = 0;
    for (const auto& [identifier, name] : named) {
      // The 24 names are spread over one turn, 15 degrees apart, and the channels lie a third of a
      // turn from each other. Values stay within 0.05 and 0.95; the first, Phone, gets about 0.50,
      // 0.89 and 0.11.
      double hue = i++ / 24.0 * 6.283;
      list.push_back({identifier, 0.5 + 0.45 * std::sin(hue), 0.5 + 0.45 * std::sin(hue + 2.09),
                      0.5 + 0.45 * std::sin(hue + 4.19), name});
    }
    // Index 6 is the place of Settings in the table above; a row added or moved before it would
    // make this overwrite another application.
    list[6] = {"com.apple.Preferences", 0.55, 0.56, 0.6, "Settings"};  // Settings is grey, as users know it
    return list;
  }();
  return apps;
}

namespace {

// The coverage of an icon's rounded square, `size` pixels across: corners of 22% of the side, anti-aliased.
// Made once for each size (the pictures are drawn on any thread).
std::shared_ptr<const std::vector<float>> iconShape(int size) {
  static base::Mutex lock;
  static std::map<int, std::shared_ptr<const std::vector<float>>> shapes VITREO_GUARDED_BY(lock);
  // Held while a shape is worked out, so two threads asking for one size do not both make it. The
  // result is shared and const, so callers can go on reading it after the lock is released.
  base::MutexLock hold(lock);
  auto& shape = shapes[size];
  if (!shape) {
    auto cover = std::make_shared<std::vector<float>>(size_t(size) * size);
    double radius = 0.2237 * size, half = size / 2.0;
    for (int y = 0; y < size; ++y)
      for (int x = 0; x < size; ++x) {
        // The pixel centre's distance past the straight part of each side, measured from the
        // middle and so the same for all four corners. Negative means short of where the corner
        // begins.
        double qx = std::abs(x + 0.5 - half) - (half - radius),
               qy = std::abs(y + 0.5 - half) - (half - radius);
        // The signed distance to the outline, negative inside. At size 60 the radius is 13.42:
        // pixel (30, 0) gives 12.92 - 13.42 = -0.5, hence full coverage, while the corner pixel
        // (0, 0) gives about 4.85, hence none.
        double distance =
            std::hypot(std::max(qx, 0.0), std::max(qy, 0.0)) + std::min(std::max(qx, qy), 0.0) - radius;
        (*cover)[size_t(y) * size + x] = static_cast<float>(std::clamp(0.5 - distance, 0.0, 1.0));
      }
    shape = std::move(cover);
  }
  return shape;
}

// An icon's pixels, `size` across: the application's colour with a lighter inner square, in the rounded
// square's shape.
cg::Bitmap drawIcon(const App& app, int size) {
  // A quarter on each side leaves an inner square half as wide: at 180 pixels it runs from 45 to
  // 134.
  int inset = size / 4;
  auto shape = iconShape(size);
  cg::Bitmap pixels(size, size);
  const double plain[3] = {app.red, app.green, app.blue};
  double lifted[3];
  // Moves each channel 35% of the way to white, so 0.2 becomes 0.48 and no channel can pass 1.
  for (int k = 0; k < 3; ++k) lifted[k] = plain[k] + (1 - plain[k]) * 0.35;
  auto paint = [](uint8_t* p, double cover, const double* colour) {
    // Colours are premultiplied by the coverage: a channel of 0.8 at coverage 0.5 is stored as
    // 102, with alpha 128. The added 0.5 makes the cast round.
    for (int k = 0; k < 3; ++k) p[k] = static_cast<uint8_t>(255 * cover * colour[k] + 0.5);
    p[3] = static_cast<uint8_t>(255 * cover + 0.5);
  };
  // Fully covered pixels, nearly all of them, are one of two colours, worked out once; only the rim's
  // anti-aliased pixels are worked out one by one.
  uint8_t full[2][4];
  paint(full[0], 1.0, plain);
  paint(full[1], 1.0, lifted);
  for (int y = 0; y < size; ++y)
    for (int x = 0; x < size; ++x) {
      float cover = (*shape)[size_t(y) * size + x];
      if (cover <= 0) continue;
      bool inner = x >= inset && x < size - inset && y >= inset && y < size - inset;
      uint8_t* p = pixels.row(y) + 4 * x;
      // The exact comparison holds because the clamp in `iconShape` gives exactly 1 inside the
      // rim. `inner` then picks the colour: 0 for plain, 1 for lifted.
      if (cover == 1)
        std::copy_n(full[inner], 4, p);
      else
        paint(p, cover, inner ? lifted : plain);
    }
  return pixels;
}

}  // namespace

id iconPicture(const App& app, double scale) {
  // An icon is 60 points across, so 120 pixels at scale 2 and 180 at scale 3.
  int size = static_cast<int>(std::lround(60 * scale));
  PictureKey key;
  // `drawIcon` depends on the colour and the size alone. The colour goes into the key and the size
  // is passed beside it, so a changed colour is not answered with the old picture.
  key.add(app.red).add(app.green).add(app.blue);
  auto picture = cachedPicture("icon-" + app.bundleIdentifier, key, size, size, false,
                               [&] { return drawIcon(app, size); });
  return objc::make<ui::Image>(objc::make<cg::Image>(std::move(picture.pixels), false), scale);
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
  // Makes a new icon at each call, holding its own copy of the application. An argument without
  // text, or an identifier that matches no sample application exactly, gives null.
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

// The start of the chain that leads to a picture: shared controller, icon view map, model, icon
// for a bundle identifier, then `getIconImage`.
class IconController : public objc::Object {
 public:
  static id sharedInstance() {
    static const id shared = objc::class_createInstance(objc::objc_getClass("SBIconController"));
    return shared;
  }
  id homescreenIconViewMap() const { return map_; }

 private:
  // Made along with the controller, and the map makes its model in the same way, so repeated calls
  // return the same map and model.
  id map_ = objc::make<IconViewMap>();
};

}  // namespace

// Creating the shared controller also creates the map and the model, so these classes must be
// registered before the first `sharedInstance`.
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
