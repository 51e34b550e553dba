// Drawing layer trees into bitmap contexts (UIKit's image contexts are uikit/UIGraphics.h).
//
// renderLayer draws a layer and its sublayers in the layer's own coordinate space (its bounds at the origin)
// through the context's current transform: background colours, pictures, labels' text, opacity (as group
// opacity over everything a layer draws when it draws more than one thing), hidden layers left out, sublayers
// back to front, and a layer that masks to its bounds drawing its picture and subtree only inside them.
// Opacity is the value shown now, so a render during a fade shows the fade's progress.
//
// Effect views' backdrops are not drawn by the plain form (as on the device, a layer render does not capture
// a blur). The form with a BackdropFilter draws them: each visible layer with a backdrop first asks the
// filter to turn what lies behind its bounds (cut to the clip) into its picture, and draws that there, under
// its own background, picture and sublayers. "Behind" is everything drawn into the context so far, including
// what enclosing translucent groups have drawn, taken at full strength (see cg::Context::composedPixels); the
// group's opacity then fades the backdrop with the rest of the group. The screen compositor
// (uikit/compositor.h) is that form's user.
// Main thread only, checked at each call in debug and sanitizer builds (the image-context stack included).
// Private to UIKit (its compositor and pictures) and its tests.
#pragma once

#include <functional>

#include "cg/CoreGraphics.h"
#include "objc/object.h"
#include "uikit/views.h"

namespace ui {

void renderLayer(const Layer& layer, cg::Context& context);

// What a backdrop layer shows: given the layer and the pixels behind it (a box of device pixels in memory
// order), turns them into the picture to draw over them, in place. A picture left at another size is not
// drawn.
using BackdropFilter = std::function<void(const Layer& layer, cg::Bitmap& pixels)>;

void renderLayer(const Layer& layer, cg::Context& context, const BackdropFilter& backdrop);

// Skipping what an opaque drawing hides. A cover is a layer whose background colour (or, byPicture, whose
// opaque picture) is drawn at full opacity over every pixel of the context, with no translucent ancestor:
// nothing drawn before it can show. findOpaqueCover looks through the tree as renderLayer would draw it with
// the context's current transform and clip, and sets `found` to the last cover it meets (leaving it when
// there is none), so that calls over several trees in drawing order end on the last cover of all. The form of
// renderLayer given a cover of this tree draws the same pixels as the form without, starting at the cover:
// what precedes it is not drawn (not even into the context's memory) and the cover overwrites everything.
struct OpaqueCover {
  const Layer* layer = nullptr;
  bool byPicture = false;
};
void findOpaqueCover(const Layer& layer, cg::Context& context, OpaqueCover& found);

// A backdrop filter that reads the pixels behind from one bitmap and writes its picture into another (which
// it sizes), so that a backdrop over the whole context reads the context's pixels where they are.
using BackdropInto = std::function<void(const Layer& layer, const cg::Bitmap& behind, cg::Bitmap& out)>;
struct Backdrops {
  BackdropInto into;
  // Optional, for a backdrop drawn with no transparency layer open: composites the picture `into` would make
  // of the box of `pixels` over that box in place at `opacity` (1...255), which saves the picture's memory
  // and a copy of what lies behind; then `fill` over the box, when given (a colour drawn next over the same
  // pixels, such as a panel over the blur). `rows`, when not empty, draws rows of the box that are not drawn
  // yet (cg::Context::heldRows): the backdrop makes each before it first reads it.
  std::function<void(const Layer& layer, cg::Bitmap& pixels, cg::PixelBox box, uint8_t opacity,
                     const cg::Pixel* fill, const std::function<void(int y0, int y1)>& rows)>
      over;
};
void renderLayer(const Layer& layer, cg::Context& context, const Backdrops& backdrops,
                 const OpaqueCover& from = {});

}  // namespace ui
