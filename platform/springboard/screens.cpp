// SpringBoard's lock-screen content and home screen, and the pictures they are made of.
#include "screens.h"

#include <algorithm>
#include <cmath>
#include <functional>

#include "cg/blur.h"
#include "foundation/objects.h"
#include "springboard/host.h"
#include "uikit/UIKit.h"
#include "uikit/shapes.h"
#include "uikit/status_bar.h"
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

// The round translucent platter of a lock-screen button, 50 points across, with its glyph.
id platter(double scale, bool camera) {
  return picture({50, 50}, scale, [camera](cg::Bitmap& b, double s) {
    fill(b, {0, 0, 0, 0.32}, circle(25 * s, 25 * s, 25 * s));
    if (camera) {
      fill(b, kWhite, roundedRect(20 * s, 15.5 * s, 10 * s, 4 * s, 1.5 * s));
      fill(b, kWhite, roundedRect(13 * s, 18 * s, 24 * s, 16 * s, 3 * s));
      erase(b, circle(25 * s, 26 * s, 5.6 * s));
      fill(b, {0, 0, 0, 0.32}, circle(25 * s, 26 * s, 5.6 * s));
      fill(b, kWhite, circle(25 * s, 26 * s, 3.8 * s));
    } else {
      fill(b, kWhite, roundedRect(18.5 * s, 13 * s, 13 * s, 6 * s, 1.5 * s));
      fill(b, kWhite, roundedRect(20 * s, 18 * s, 10 * s, 4 * s, 1 * s));
      fill(b, kWhite, roundedRect(21 * s, 21 * s, 8 * s, 16 * s, 2 * s));
      erase(b, circle(25 * s, 27 * s, 1.6 * s));
      fill(b, {0, 0, 0, 0.32}, circle(25 * s, 27 * s, 1.6 * s));
    }
  });
}

id label(const std::string& text, CGRect frame, const id& font, double whiteAlpha = 1.0) {
  id view = msg::initWithFrame(msg::alloc(UILabel), frame);
  msg::setText(view, fnd::string(text));
  msg::setTextColor(view, msg::colorWithWhite_alpha(UIColor, 1.0, whiteAlpha));
  msg::setFont(view, font);
  msg::setTextAlignment(view, NSTextAlignmentCenter);
  return view;
}

// The status bar in white, its time shown by the clock faces.
id statusBar(CGRect screen, ClockFaces& faces) {
  ui::StatusBar bar = ui::makeStatusBar(screen.size.width, kWhite);
  faces.addTime(bar.time);
  return bar.view;
}

}  // namespace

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

cg::Bitmap wallpaperPixels(CGRect screen, double scale) {
  cg::Bitmap pixels(static_cast<int>(screen.size.width * scale),
                    static_cast<int>(screen.size.height * scale));
  for (int y = 0; y < pixels.height; ++y) {
    uint8_t* row = pixels.row(y);
    for (int x = 0; x < pixels.width; ++x) {
      double t = (double(x) / pixels.width + double(y) / pixels.height) / 2;
      row[4 * x + 0] = static_cast<uint8_t>(30 + 200 * t);
      row[4 * x + 1] = static_cast<uint8_t>(60 + 80 * (1 - t));
      row[4 * x + 2] = static_cast<uint8_t>(160 - 100 * t);
      row[4 * x + 3] = 255;
    }
  }
  return pixels;
}

id makeLockScreenContent(CGRect screen, ClockFaces& faces) {
  double scale = ui::Screen::main()->scale();
  double width = screen.size.width, height = screen.size.height;
  id content = msg::initWithFrame(msg::alloc(UIView), screen);
  msg::setAutoresizingMask(content, ui::kFlexibleWidth | ui::kFlexibleHeight);
  msg::addSubview(content, statusBar(screen, faces));

  id date =
      label("", CGRectMake(0, 72, width, 27), msg::systemFontOfSize_weight(UIFont, 22, UIFontWeightRegular));
  msg::addSubview(content, date);
  faces.addDate(date);
  id time = label("", CGRectMake(0, 98, width, 104),
                  msg::monospacedDigitSystemFontOfSize_weight(UIFont, 86, UIFontWeightThin));
  msg::addSubview(content, time);
  faces.addTime(time);

  // The flashlight and camera buttons, centred 46 points in from the sides and 70 up from the bottom.
  msg::addSubview(content, imageView(platter(scale, false), CGRectMake(21, height - 95, 50, 50)));
  msg::addSubview(content, imageView(platter(scale, true), CGRectMake(width - 71, height - 95, 50, 50)));

  msg::addSubview(content, label("Swipe up to open", CGRectMake(80, height - 44, width - 160, 20),
                                 msg::systemFontOfSize_weight(UIFont, 15, UIFontWeightRegular), 0.85));
  // The home indicator: 134 × 5 points with round ends, 8 points above the bottom edge.
  id indicator = picture({134, 5}, scale, [](cg::Bitmap& b, double s) {
    fill(b, kWhite, roundedRect(0, 0, 134 * s, 5 * s, 2.5 * s));
  });
  msg::addSubview(content, imageView(indicator, CGRectMake((width - 134) / 2, height - 13, 134, 5)));
  return content;
}

void addHomeScreenContent(const id& home, CGRect screen, const cg::Bitmap& wallpaper, ClockFaces& faces) {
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
    msg::addSubview(home, imageView(iconPicture(apps[i], scale), CGRectMake(x, y, icon, icon)));
    msg::addSubview(home, label(apps[i].name, CGRectMake(x - 12, y + icon + 5, icon + 24, 15), nameFont));
  }

  // Page dots: the first of two pages is shown.
  id dots = picture({23, 7}, scale, [](cg::Bitmap& b, double s) {
    fill(b, kWhite, circle(3.5 * s, 3.5 * s, 3.5 * s));
    fill(b, {1, 1, 1, 0.4}, circle(19.5 * s, 3.5 * s, 3.5 * s));
  });
  CGRect dockFrame = CGRectMake(8, height - 104, width - 16, 96);
  msg::addSubview(home, imageView(dots, CGRectMake((width - 23) / 2, dockFrame.origin.y - 22, 23, 7)));

  // The dock's backdrop: the wallpaper behind it blurred in the light style, with rounded corners.
  id backdrop = picture(dockFrame.size, scale, [&](cg::Bitmap& b, double s) {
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
  });
  msg::addSubview(home, imageView(backdrop, dockFrame));
  for (int c = 0; c < 4; ++c)
    msg::addSubview(home, imageView(iconPicture(apps[dock[c]], scale),
                                    CGRectMake(column(c), dockFrame.origin.y + 18, icon, icon)));

  msg::addSubview(home, statusBar(screen, faces));
}

}  // namespace springboard
