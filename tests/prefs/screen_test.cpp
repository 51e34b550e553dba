// The pane as the screen shows it: pixels of the Settings app's screen, composited as `render` writes it.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>

#include "pane_fixture.h"
#include "preferences/cells.h"
#include "uikit/compositor.h"
#include "uikit/navigation.h"
#include "uikit/shown_labels.h"

namespace {

using objc::id;

struct Pixel {
  int r, g, b;
};

// The screen's pixel at a point (the screen's scale is 3).
Pixel at(const cg::Bitmap& screen, double x, double y) {
  const uint8_t* p = screen.row(int(y * 3 + 1)) + 4 * int(x * 3 + 1);
  return {p[0], p[1], p[2]};
}

bool near(Pixel p, Pixel q, int tolerance = 2) {
  return std::abs(p.r - q.r) <= tolerance && std::abs(p.g - q.g) <= tolerance &&
         std::abs(p.b - q.b) <= tolerance;
}

std::string show(Pixel p) {
  return "(" + std::to_string(p.r) + ", " + std::to_string(p.g) + ", " + std::to_string(p.b) + ")";
}

// The pane's accent colour, red 0.16, green 0.17, blue 0.48, in 8 bits.
const Pixel kAccent{41, 43, 122};
const Pixel kTableBackground{240, 240, 245};

// Where a view lies on the screen, in points.
CGRect onScreen(ui::View* view) {
  CGRect frame = view->frame();
  for (ui::View* v = view->superview(); v; v = v->superview()) {
    frame.origin.x += v->frame().origin.x;
    frame.origin.y += v->frame().origin.y;
  }
  return frame;
}

class PaneScreenTest : public PaneTest {
 protected:
  // The cell of the first row of the root list that shows `key`.
  ps::TableCell* cellFor(const std::string& key) {
    auto table = objc::cast<ui::TableView>(msg::table(page()));
    for (int64_t s = 0; s < table->numberOfSections(); ++s)
      for (int64_t r = 0; r < table->numberOfRowsInSection(s); ++r)
        if (auto cell = objc::cast<ps::TableCell>(id(table->cellAt(s, r)));
            cell && cell->specifier() && cell->specifier()->key() == key &&
            cell->specifier()->cellType() == ps::CellType::Switch)
          return cell.get();
    return nullptr;
  }
  // Pixels of the rest of the title view's icon-only band: above the title label's glyphs, inside the icon.
  static Pixel iconBand(const cg::Bitmap& screen) { return at(screen, 187.5, 53); }
  // Near-white pixels where the bar shows its title, which only the white title label draws.
  static int whiteInTitle(const cg::Bitmap& screen) {
    int count = 0;
    for (int y = 56 * 3; y < 76 * 3; ++y)
      for (int x = 150 * 3; x < 225 * 3; ++x) {
        const uint8_t* p = screen.row(y) + 4 * x;
        count += p[0] > 245 && p[1] > 245 && p[2] > 245;
      }
    return count;
  }
};

TEST_F(PaneScreenTest, TheBarAndTheStatusBarBehindItAreTheAccentColour) {
  open();
  cg::Bitmap screen = ui::compositeScreen();
  EXPECT_TRUE(near(at(screen, 130, 80), kAccent)) << show(at(screen, 130, 80)) << " in the bar";
  EXPECT_TRUE(near(at(screen, 200, 6), kAccent)) << show(at(screen, 200, 6)) << " under the status bar";
  // Back in the list of Settings the bar is the platform's own again.
  ASSERT_TRUE(app.back());
  screen = ui::compositeScreen();
  EXPECT_FALSE(near(at(screen, 130, 80), kAccent, 40)) << show(at(screen, 130, 80));
}

TEST_F(PaneScreenTest, AnOnSwitchShowsTheTintAndAnOffSwitchDoesNot) {
  open();
  ps::TableCell* on = cellFor("darkblurenabled");
  ps::TableCell* off = cellFor("musiccolorenabled");
  ASSERT_TRUE(on && off);
  CGRect onFrame = onScreen(static_cast<ps::SwitchCell*>(on)->control().get());
  CGRect offFrame = onScreen(static_cast<ps::SwitchCell*>(off)->control().get());
  ASSERT_EQ(onFrame.size, CGSizeMake(51, 31));
  cg::Bitmap screen = ui::compositeScreen();
  // The track's left end, where an off switch has its knob.
  Pixel onTrack = at(screen, onFrame.origin.x + 9, onFrame.origin.y + 15.5);
  Pixel offTrack = at(screen, offFrame.origin.x + 9, offFrame.origin.y + 15.5);
  EXPECT_TRUE(near(onTrack, kAccent)) << show(onTrack);
  EXPECT_FALSE(near(offTrack, kAccent, 60)) << show(offTrack);
  EXPECT_GT(offTrack.r + offTrack.g + offTrack.b, 3 * 220) << show(offTrack) << ": the white knob";

  // Turned on, the other one shows the tint too.
  base::Expected<> error;
  ASSERT_TRUE((error = static_cast<ps::SwitchCell*>(off)->setOn(true))) << error.error();
  app.layout();
  screen = ui::compositeScreen();
  offTrack = at(screen, offFrame.origin.x + 9, offFrame.origin.y + 15.5);
  EXPECT_TRUE(near(offTrack, kAccent)) << show(offTrack);
}

TEST_F(PaneScreenTest, PulledDownSixtyPointsTheBannerReachesTheTopOfTheList) {
  open();
  app.scroll(-60);
  cg::Bitmap screen = ui::compositeScreen();
  // The list starts under the bar, at 88 points; the banner fills the gap the pull opened, to its bottom.
  for (double y : {89.0, 118.0, 147.0, 346.0}) {
    Pixel p = at(screen, 187, y);
    EXPECT_FALSE(near(p, kTableBackground, 6)) << show(p) << " at y " << y << " is the table's background";
  }
  Pixel below = at(screen, 187, 88 + 260 + 10);
  EXPECT_TRUE(near(below, kTableBackground, 6)) << show(below) << " below the banner";
}

TEST_F(PaneScreenTest, PastTwoHundredPointsTheBarShowsTheIconAndNotTheLabel) {
  open();
  cg::Bitmap rest = ui::compositeScreen();
  int labelAtRest = whiteInTitle(rest);
  EXPECT_GT(labelAtRest, 300) << "the white title label";
  EXPECT_TRUE(near(iconBand(rest), kAccent)) << show(iconBand(rest)) << ": no icon at rest";

  app.scroll(250);
  dispatch::main::advance(0.1);
  cg::Bitmap midway = ui::compositeScreen();
  dispatch::main::advance(0.2);
  cg::Bitmap swapped = ui::compositeScreen();

  Pixel icon = iconBand(swapped);
  EXPECT_FALSE(near(icon, kAccent, 20)) << show(icon) << ": the icon shows";
  EXPECT_EQ(whiteInTitle(swapped), 0) << "the label is gone";
  // Halfway through the 0.2-second swap both show, each partly.
  Pixel mid = iconBand(midway);
  auto between = [](int a, int m, int b) { return (a < m && m < b) || (b < m && m < a); };
  EXPECT_TRUE(between(kAccent.b, mid.b, icon.b) || between(kAccent.r, mid.r, icon.r))
      << show(kAccent) << " " << show(mid) << " " << show(icon);
  int labelMidway = whiteInTitle(midway);
  EXPECT_LT(labelMidway, labelAtRest);

  // Back above 200 points the label returns.
  app.scroll(100);
  dispatch::main::advance(0.3);
  EXPECT_GT(whiteInTitle(ui::compositeScreen()), 300);
}

// The darkest pixel of a column across a row boundary at `y` points (a hairline is under a point thick).
int darkestAcross(const cg::Bitmap& screen, double x, double y) {
  int darkest = 255;
  for (int row = int((y - 1) * 3); row <= int((y + 1) * 3); ++row) {
    const uint8_t* p = screen.row(row) + 4 * int(x * 3 + 1);
    darkest = std::min(darkest, (p[0] + p[1] + p[2]) / 3);
  }
  return darkest;
}

// The pane's appearance makes the separators between its cells transparent; the list page has no appearance
// of its own, so it shows the platform's separators, inset as the text is, and its checkmark in the
// platform's blue (the tint of a table nothing tinted).
TEST_F(PaneScreenTest, ThePaneHidesItsSeparatorsAndTheListPageShowsThePlatformsWithABlueCheckmark) {
  open();
  cg::Bitmap pane = ui::compositeScreen();
  // Between "Opacity" and "Dark blur", and between "Dark blur" and "Blur style".
  EXPECT_GT(darkestAcross(pane, 200, 387), 250);
  EXPECT_GT(darkestAcross(pane, 200, 431), 250);

  ASSERT_TRUE(app.tap("Blur style"));
  cg::Bitmap list = ui::compositeScreen();
  // The rows "Dark" (123 to 167 points) and "Light" (167 to 211).
  EXPECT_LT(darkestAcross(list, 200, 167), 230) << "a separator between the rows";
  EXPECT_GT(darkestAcross(list, 8, 167), 250) << "inset from the left like the text";
  Pixel bluest{0, 0, 0};
  for (double y = 139; y < 151; y += 1.0 / 3)
    for (double x = 343; x < 361; x += 1.0 / 3)
      if (Pixel p = at(list, x, y); p.b - p.r > bluest.b - bluest.r) bluest = p;
  EXPECT_TRUE(near(bluest, {0, 122, 255}, 4)) << show(bluest) << ": the checkmark";
}

// The groups' footers of the specifier list show under their sections, in the gap before the next one; the
// list cell of a key shows the value stored now, also when another cell stored it.
TEST_F(PaneScreenTest, GroupFootersShowUnderTheirSectionsAndCellsShowTheValueStoredNow) {
  open();
  app.layout();
  std::vector<ui::ShownLabel> shown = ui::shownLabels(*ui::Screen::main());
  auto find = [&shown](const std::string& text) -> const ui::ShownLabel* {
    for (const auto& label : shown)
      if (label.text == text) return &label;
    return nullptr;
  };
  const ui::ShownLabel* footer = find("Changes to the blur and the tint show after Apply.");
  const ui::ShownLabel* style = find("Blur style");
  const ui::ShownLabel* tint = find("TINT");
  ASSERT_TRUE(footer && style && tint);
  EXPECT_GE(footer->frame.origin.y, style->frame.origin.y + style->frame.size.height) << "under its section";
  EXPECT_LT(footer->frame.origin.y + footer->frame.size.height, tint->frame.origin.y) << "before the next";
  ASSERT_TRUE(find("Shows the next time the lock screen appears."));
  ASSERT_TRUE(find("Dark"));

  ASSERT_TRUE(app.tap("Dark blur"));
  shown = ui::shownLabels(*ui::Screen::main());
  EXPECT_FALSE(find("Dark"));
  EXPECT_TRUE(find("Light")) << "the list cell of the same key";
}

}  // namespace
