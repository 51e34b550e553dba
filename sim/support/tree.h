// The view tree of an app's screen, as the simulator's state shows it and as `dump tree` prints it.
#pragma once

#include <string>

#include "json.h"
#include "uikit/views.h"

namespace sim {

// The visible windows of `screen` in window-level order (back to front), each with its views back to front:
// {"class", "frame" [x, y, w, h] in screen points, "z", "alpha" (the value set), "hidden", "interaction",
// "background" ("#RRGGBBAA" or null), what the view shows ("text" of a label or text field, "image" [w, h,
// scale] of an image view, "blur" style of an effect view, "on" of a switch, "value" of a slider, "contents"
// [w, h] in pixels of any other layer with a picture), "subviews": [...]}; a window adds its "level". Views
// deeper than kMaxTreeDepth below their window are left out, their parent saying "deeper": how many (so that
// the state, two JSON levels a view, stays within what the simulator reads). Main thread only, like the
// views.
inline constexpr int kMaxTreeDepth = 100;
Json viewTree(const ui::Screen& screen);

// The tree as indented text, one view a line, two spaces a level: its class, its frame, then what differs
// from a plain view ("z=-3 alpha=0.8 background=#000000CC text=\"09:41\""). Made from the JSON alone, so that
// `dump tree` and the state always agree.
std::string treeText(const Json& tree);

}  // namespace sim
