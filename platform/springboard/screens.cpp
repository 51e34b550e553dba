// SpringBoard's lock-screen content and home screen, and the pictures they are made of.
#include "screens.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <functional>
#include <vector>

#include "cg/blur.h"
#include "dispatch/parallel.h"
#include "foundation/objects.h"
#include "objc/define.h"
#include "picture_cache.h"
#include "springboard/host.h"
#include "uikit/UIKit.h"
#include "uikit/shapes.h"
#include "uikit/status_bar.h"
#include "uikit/touch.h"
#include "uikit/views.h"

namespace springboard {

using objc::id;

namespace {

using namespace ui::shapes;

id imageView(const id& image, CGRect frame) {
  id view = msg::initWithImage(msg::alloc(UIImageView), image);
  msg::setFrame(view, frame);
  return view;
}

const cg::RGBA kWhite{1, 1, 1, 1};

// What the wallpaper is drawn from, besides the scale.
PictureKey wallpaperKey(CGRect screen) {
  return PictureKey().add(screen.size.width).add(screen.size.height);
}

// ui::shapes::picture's picture, drawn once per device and kept in its cache under `name`.
id cachedShapes(std::string_view name, CGSize size, double scale,
                const std::function<void(cg::Bitmap&, double)>& paint, const PictureKey& key = {}) {
  int width = std::max(1, int(std::lround(size.width * scale))),
      height = std::max(1, int(std::lround(size.height * scale)));
  auto drawn = cachedPicture(name, PictureKey(key).add(scale), width, height, false, [&] {
    cg::Bitmap pixels(width, height);
    paint(pixels, scale);
    return pixels;
  });
  return objc::make<ui::Image>(objc::make<cg::Image>(std::move(drawn.pixels), false), scale);
}

// The round platter of a lock-screen button, 50 points across, with its glyph: translucent dark with a white
// glyph, or, for the flashlight while the torch is on, white with a dark one.
id platter(double scale, bool camera, bool lit = false) {
  std::string name = camera ? "platter-camera" : lit ? "platter-flashlight-lit" : "platter-flashlight";
  return cachedShapes(name, {50, 50}, scale, [camera, lit](cg::Bitmap& b, double s) {
    const cg::RGBA back = lit ? cg::RGBA{1, 1, 1, 1} : cg::RGBA{0, 0, 0, 0.32};
    const cg::RGBA glyph = lit ? cg::RGBA{0.1, 0.1, 0.12, 1} : kWhite;
    fill(b, back, circle(25 * s, 25 * s, 25 * s));
    if (camera) {
      fill(b, glyph, roundedRect(20 * s, 15.5 * s, 10 * s, 4 * s, 1.5 * s));
      fill(b, glyph, roundedRect(13 * s, 18 * s, 24 * s, 16 * s, 3 * s));
      erase(b, circle(25 * s, 26 * s, 5.6 * s));
      fill(b, back, circle(25 * s, 26 * s, 5.6 * s));
      fill(b, glyph, circle(25 * s, 26 * s, 3.8 * s));
    } else {
      fill(b, glyph, roundedRect(18.5 * s, 13 * s, 13 * s, 6 * s, 1.5 * s));
      fill(b, glyph, roundedRect(20 * s, 18 * s, 10 * s, 4 * s, 1 * s));
      fill(b, glyph, roundedRect(21 * s, 21 * s, 8 * s, 16 * s, 2 * s));
      erase(b, circle(25 * s, 27 * s, 1.6 * s));
      fill(b, back, circle(25 * s, 27 * s, 1.6 * s));
    }
  });
}

// The padlock over the time while the device is locked, 18 × 24 points.
id padlockPicture(double scale) {
  return cachedShapes("padlock", {18, 24}, scale, [](cg::Bitmap& b, double s) {
    fill(b, kWhite, roundedRect(3.5 * s, 0.5 * s, 11 * s, 15 * s, 5.5 * s));
    erase(b, roundedRect(6 * s, 3 * s, 6 * s, 12 * s, 3 * s));
    fill(b, kWhite, roundedRect(0.5 * s, 10 * s, 17 * s, 13.5 * s, 3 * s));
  });
}

// A view that answers a tap (a finger that lifts inside it) and passes no touch on: an icon, a button.
class TapView : public ui::View {
 public:
  std::function<void()> onTap;
  void touchesBegan(const id&, const id&) {}
  void touchesMoved(const id&, const id&) {}
  void touchesCancelled(const id&, const id&) {}
  void touchesEnded(const id& touches, const id&) {
    auto touch = ui::firstTouch(touches);
    if (touch && pointInside(touch->locationInView(id(this)), nullptr) && onTap) onTap();
  }
};
class IconView : public TapView {};
class QuickActionButton : public TapView {};

// The lock screen's content: a finger dragging anywhere on it drags the lock screen.
class LockScreenView : public ui::View {
 public:
  LockScreenActions actions;
  void touchesBegan(const id& touches, const id&) {
    if (auto touch = ui::firstTouch(touches)) heldAt_ = touch->location().y;
  }
  void touchesMoved(const id& touches, const id&) {
    if (auto touch = ui::firstTouch(touches); touch && actions.drag)
      actions.drag(touch->location().y - heldAt_);
  }
  void touchesEnded(const id& touches, const id&) {
    if (auto touch = ui::firstTouch(touches); touch && actions.release) actions.release(touch->velocity().y);
  }
  void touchesCancelled(const id& touches, const id& event) { touchesEnded(touches, event); }

 private:
  double heldAt_ = 0;
};

id label(const std::string& text, CGRect frame, const id& font, double whiteAlpha = 1.0) {
  id view = msg::initWithFrame(msg::alloc(UILabel), frame);
  msg::setText(view, fnd::string(text));
  msg::setTextColor(view, msg::colorWithWhite_alpha(UIColor, 1.0, whiteAlpha));
  msg::setFont(view, font);
  msg::setTextAlignment(view, NSTextAlignmentCenter);
  return view;
}

template <class T>
void registerTapView(const char* name) {
  objc::ClassBuilder<T>(name, UIView)
      .template method<&TapView::touchesBegan>(msg::touchesBegan_withEvent)
      .template method<&TapView::touchesMoved>(msg::touchesMoved_withEvent)
      .template method<&TapView::touchesEnded>(msg::touchesEnded_withEvent)
      .template method<&TapView::touchesCancelled>(msg::touchesCancelled_withEvent);
}

}  // namespace

id makeStatusBar(CGRect screen, ClockFaces& faces) {
  ui::StatusBar bar = ui::makeStatusBar(screen.size.width, kWhite);
  faces.addTime(bar.time);
  msg::setUserInteractionEnabled(bar.view, false);
  return bar.view;
}

void registerScreenClasses() {
  registerTapView<IconView>("SBIconView");
  registerTapView<QuickActionButton>("SBDashBoardQuickActionsButton");
  objc::ClassBuilder<LockScreenView>("SBDashBoardMainPageView", UIView)
      .method<&LockScreenView::touchesBegan>(msg::touchesBegan_withEvent)
      .method<&LockScreenView::touchesMoved>(msg::touchesMoved_withEvent)
      .method<&LockScreenView::touchesEnded>(msg::touchesEnded_withEvent)
      .method<&LockScreenView::touchesCancelled>(msg::touchesCancelled_withEvent);
}

void showTorch(const id& flashlight, bool on) {
  for (ui::View* picture : objc::cast<ui::View>(flashlight)->subviews())
    msg::setImage(id(picture), platter(ui::Screen::main()->scale(), false, on));
}

void ClockFaces::show(dispatch::device_clock::Seconds time) {
  auto put = [](std::vector<objc::Weak<objc::Object>>& labels, const std::string& text) {
    std::erase_if(labels, [](const auto& l) { return l.expired(); });
    for (const auto& l : labels) msg::setText(l.lock(), fnd::string(text));
  };
  put(times_, dispatch::device_clock::timeText(time));
  put(dates_, dispatch::device_clock::dateText(time));
}

bool ClockFaces::empty() const {
  auto gone = [](const auto& l) { return l.expired(); };
  return std::all_of(times_.begin(), times_.end(), gone) && std::all_of(dates_.begin(), dates_.end(), gone);
}

// The wallpaper is a diagonal gradient in t = (x / width + y / height) / 2: red 30 + 200 t, green
// 60 + 80 (1 − t), blue 160 − 100 t, each truncated to a level. Each level is 30 + ⌊k t⌋, 140 − ⌈k t⌉ or
// 160 − ⌈k t⌉, and k t = (a x · height + a y · width) / d with a = k / 2 and d = width · height: the
// quotients and remainders of a column's part (a table made once) and of a row's part, added, give it
// exactly in integers, in lanes the compiler vectorises. Where a level lands exactly on a whole number the
// formula in doubles, which the pictures were first made with, can fall just short of it; those pixels take
// the doubles' level (seven of the sample screen's differ), so the pixels stay what they were.
cg::Bitmap wallpaperPixels(CGRect screen, double scale) {
  cg::Bitmap pixels = cg::Bitmap::uninitialised(static_cast<int>(screen.size.width * scale),
                                                static_cast<int>(screen.size.height * scale));
  const int w = pixels.width, h = pixels.height;
  if (w <= 0 || h <= 0) return pixels;
  const int64_t d = int64_t(w) * h;
  const int32_t dd = int32_t(d);
  const int halves[3] = {100, 40, 50};  // k / 2 for red, green, blue
  std::vector<int32_t> quotients[3], remainders[3];
  // The columns by remainder, to find the pixels of a row whose sum of remainders is 0 or d.
  std::vector<std::pair<int32_t, int>> byRemainder[3];
  for (int c = 0; c < 3; ++c) {
    for (int x = 0; x < w; ++x) {
      int64_t n = int64_t(halves[c]) * x * h;
      quotients[c].push_back(int32_t(n / d));
      remainders[c].push_back(int32_t(n % d));
      byRemainder[c].push_back({int32_t(n % d), x});
    }
    std::sort(byRemainder[c].begin(), byRemainder[c].end());
  }
  // Rows in two halves, the second shared with the global queue: a core that is free halves the time.
  dispatch::shareParts(2, 1, [&](int part) {
    std::vector<uint32_t> words(static_cast<size_t>(w));
    const int32_t* __restrict qr = quotients[0].data();
    const int32_t* __restrict qg = quotients[1].data();
    const int32_t* __restrict qb = quotients[2].data();
    const int32_t* __restrict rr = remainders[0].data();
    const int32_t* __restrict rg = remainders[1].data();
    const int32_t* __restrict rb = remainders[2].data();
    uint32_t* __restrict out = words.data();
    for (int y = h * part / 2; y < h * (part + 1) / 2; ++y) {
      int32_t q[3], r[3];
      for (int c = 0; c < 3; ++c) {
        int64_t n = int64_t(halves[c]) * y * w;
        q[c] = int32_t(n / d), r[c] = int32_t(n % d);
      }
      // With s the sum of remainders (below 2d): ⌊k t⌋ = quotients + (s ≥ d), ⌈k t⌉ = quotients + (s > 0) +
      // (s > d). R is the word's low byte.
      const int32_t red = 30 + q[0], green = 140 - q[1], blue = 160 - q[2];
      const int32_t er = r[0], eg = r[1], eb = r[2];
      const int n = w;  // a local count, which the stores below cannot change, lets the loop be vectorised
      for (int x = 0; x < n; ++x) {
        int32_t sr = rr[x] + er, sg = rg[x] + eg, sb = rb[x] + eb;
        int32_t vr = red + qr[x] + (sr >= dd);
        int32_t vg = green - qg[x] - (sg > 0) - (sg > dd);
        int32_t vb = blue - qb[x] - (sb > 0) - (sb > dd);
        out[x] = uint32_t(vr & 255) | uint32_t(vg & 255) << 8 | uint32_t(vb & 255) << 16 | 0xFF000000u;
      }
      uint8_t* row = pixels.row(y);
      std::memcpy(row, out, size_t(w) * 4);
      for (int c = 0; c < 3; ++c)
        for (int32_t wanted : {dd - r[c], -r[c]}) {
          auto less = [](const std::pair<int32_t, int>& a, const std::pair<int32_t, int>& b) {
            return a.first < b.first;
          };
          auto [from, to] =
              std::equal_range(byRemainder[c].begin(), byRemainder[c].end(), std::pair{wanted, 0}, less);
          for (auto it = from; it != to; ++it) {
            int x = it->second;
            double t = (double(x) / w + double(y) / h) / 2;
            uint8_t* p = row + 4 * size_t(x);
            p[0] = static_cast<uint8_t>(30 + 200 * t);
            p[1] = static_cast<uint8_t>(60 + 80 * (1 - t));
            p[2] = static_cast<uint8_t>(160 - 100 * t);
          }
        }
    }
  });
  return pixels;
}

std::shared_ptr<const cg::Bitmap> wallpaperPicture(CGRect screen, double scale) {
  int width = static_cast<int>(screen.size.width * scale),
      height = static_cast<int>(screen.size.height * scale);
  return cachedPicture("wallpaper", wallpaperKey(screen).add(scale), width, height, true,
                       [&] { return wallpaperPixels(screen, scale); })
      .pixels;
}

namespace {

// A button of the lock screen: its platter, `frame` on the screen.
id quickActionButton(double scale, bool camera, CGRect frame, std::function<void()> action) {
  auto button = objc::make<QuickActionButton>();
  button->setFrame(frame);
  button->onTap = std::move(action);
  msg::addSubview(id(button), imageView(platter(scale, camera), CGRectMake(0, 0, 50, 50)));
  return button;
}

}  // namespace

LockScreenContent makeLockScreenContent(CGRect screen, ClockFaces& faces, LockScreenActions actions) {
  double scale = ui::Screen::main()->scale();
  double width = screen.size.width, height = screen.size.height;
  auto view = objc::make<LockScreenView>();
  view->setFrame(screen);
  view->setAutoresizingMask(ui::kFlexibleWidth | ui::kFlexibleHeight);
  id content(view);

  // Under the status bar: the padlock, then the large time, then the date.
  id padlock = imageView(padlockPicture(scale), CGRectMake((width - 18) / 2, 52, 18, 24));
  msg::addSubview(content, padlock);
  id time = label("", CGRectMake(0, 80, width, 100),
                  msg::monospacedDigitSystemFontOfSize_weight(UIFont, 86, UIFontWeightThin));
  msg::addSubview(content, time);
  faces.addTime(time);
  id date =
      label("", CGRectMake(0, 178, width, 27), msg::systemFontOfSize_weight(UIFont, 22, UIFontWeightRegular));
  msg::addSubview(content, date);
  faces.addDate(date);

  // The flashlight and camera buttons, centred 46 points in from the sides and 70 up from the bottom.
  id flashlight = quickActionButton(scale, false, CGRectMake(21, height - 95, 50, 50), actions.flashlight);
  msg::addSubview(content, flashlight);
  msg::addSubview(
      content, quickActionButton(scale, true, CGRectMake(width - 71, height - 95, 50, 50), actions.camera));

  msg::addSubview(content, label("Swipe up to open", CGRectMake(80, height - 44, width - 160, 20),
                                 msg::systemFontOfSize_weight(UIFont, 15, UIFontWeightRegular), 0.85));
  // The home indicator: 134 × 5 points with round ends, 8 points above the bottom edge.
  id indicator = cachedShapes("home-indicator", {134, 5}, scale, [](cg::Bitmap& b, double s) {
    fill(b, kWhite, roundedRect(0, 0, 134 * s, 5 * s, 2.5 * s));
  });
  msg::addSubview(content, imageView(indicator, CGRectMake((width - 134) / 2, height - 13, 134, 5)));
  view->actions = std::move(actions);
  return {content, padlock, flashlight};
}

namespace {

// An application's icon on the home screen at `frame` (its picture's), its name under it when `named`.
id iconView(const App& app, CGRect frame, bool named, const id& nameFont,
            const std::function<void(const App&)>& launch) {
  double scale = ui::Screen::main()->scale();
  auto icon = objc::make<IconView>();
  double margin = named ? 12 : 0;
  icon->setFrame(CGRectMake(frame.origin.x - margin, frame.origin.y, frame.size.width + 2 * margin,
                            frame.size.height + (named ? 20 : 0)));
  icon->onTap = [app, launch] {
    if (launch) launch(app);
  };
  id self(icon);
  msg::addSubview(
      self, imageView(iconPicture(app, scale), CGRectMake(margin, 0, frame.size.width, frame.size.height)));
  if (named)
    msg::addSubview(
        self, label(app.name, CGRectMake(0, frame.size.height + 5, frame.size.width + 24, 15), nameFont));
  return self;
}

}  // namespace

void addHomeScreenContent(const id& home, CGRect screen, const cg::Bitmap& wallpaper,
                          std::function<void(const App&)> launch) {
  double scale = ui::Screen::main()->scale();
  double width = screen.size.width, height = screen.size.height;
  const double icon = 60, columns = 4, gapX = (width - columns * icon) / (columns + 1);
  auto column = [&](int c) { return gapX + c * (icon + gapX); };

  // The dock keeps the four applications used most; the grid shows the rest, each with its name.
  const auto& apps = sampleApps();
  const std::vector<size_t> dock = {0, 2, 1, 3};  // Phone, Safari, Messages, Music
  id nameFont = msg::systemFontOfSize_weight(UIFont, 12, UIFontWeightRegular);
  int placed = 0;
  for (size_t i = 0; i < apps.size(); ++i) {
    if (std::find(dock.begin(), dock.end(), i) != dock.end()) continue;
    int r = placed / 4, c = placed % 4;
    ++placed;
    double x = column(c), y = 72 + r * 88;
    msg::addSubview(home, iconView(apps[i], CGRectMake(x, y, icon, icon), true, nameFont, launch));
  }

  // Page dots: the first of two pages is shown.
  id dots = cachedShapes("page-dots", {23, 7}, scale, [](cg::Bitmap& b, double s) {
    fill(b, kWhite, circle(3.5 * s, 3.5 * s, 3.5 * s));
    fill(b, {1, 1, 1, 0.4}, circle(19.5 * s, 3.5 * s, 3.5 * s));
  });
  CGRect dockFrame = CGRectMake(8, height - 104, width - 16, 96);
  msg::addSubview(home, imageView(dots, CGRectMake((width - 23) / 2, dockFrame.origin.y - 22, 23, 7)));

  // The dock's backdrop: the wallpaper behind it blurred in the light style, with rounded corners.
  // Drawn from the wallpaper, so kept under the wallpaper's own key.
  id backdrop = cachedShapes(
      "dock-backdrop", dockFrame.size, scale,
      [&](cg::Bitmap& b, double s) {
        int x0 = int(std::lround(dockFrame.origin.x * s)), y0 = int(std::lround(dockFrame.origin.y * s));
        for (int y = 0; y < b.height; ++y)
          for (int x = 0; x < b.width; ++x) {
            int wx = std::clamp(x0 + x, 0, std::max(0, wallpaper.width - 1));
            int wy = std::clamp(y0 + y, 0, std::max(0, wallpaper.height - 1));
            if (wallpaper.width > 0 && wallpaper.height > 0)
              std::copy_n(wallpaper.row(wy) + 4 * wx, 4, b.row(y) + 4 * x);
          }
        cg::applyBackdrop(b, cg::backdropLook(cg::BackdropStyle::Light, s), b);
        mask(b, roundedRect(0, 0, b.width, b.height, 30 * s));
      },
      wallpaperKey(screen));
  msg::addSubview(home, imageView(backdrop, dockFrame));
  for (int c = 0; c < 4; ++c)
    msg::addSubview(home, iconView(apps[dock[c]], CGRectMake(column(c), dockFrame.origin.y + 18, icon, icon),
                                   false, nameFont, launch));
}

}  // namespace springboard
