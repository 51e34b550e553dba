// The labels a screen shows now: what a person reads on it, and what a tap on a text lands on.
//
// Every label drawn on the screen now, back to front (windows by level, then each window's layers in drawing
// order), with its frame in screen points and the alpha it is drawn with (its own and its ancestors'
// opacities as shown now, animations included). Labels that are hidden, fully transparent, without text,
// wholly off the screen or outside a clipping ancestor, or behind an opaque layer that fills the screen, are
// left out. Main thread only, like the views.
#pragma once

#include <string>
#include <vector>

#include "objc/object.h"
#include "uikit/label.h"
#include "uikit/views.h"

namespace ui {

struct ShownLabel {
  Ref<Label> label;
  std::string text;
  CGRect frame;  // in screen points
  double alpha;
};

std::vector<ShownLabel> shownLabels(const Screen& screen);

// Whether `layer`, drawn over `shown` (its frame on the screen within its clipping ancestors) with `alpha`
// (its own and its ancestors' opacity), hides all that lies behind it on `screen`: a fully opaque background
// colour over the whole screen, not a backdrop that blurs what is behind.
bool coversScreen(const Layer& layer, CGRect shown, double alpha, CGRect screen);

// The texts of `labels` for a person to read, each once, in order: "\"General\", \"Wallpaper\"" ("no text"
// for none).
std::string listedTexts(const std::vector<ShownLabel>& labels);

}  // namespace ui
