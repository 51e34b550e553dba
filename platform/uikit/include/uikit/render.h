// Drawing layer trees into bitmap contexts, and UIKit's image contexts.
//
// renderLayer draws a layer and its sublayers in the layer's own coordinate space (its bounds at the origin)
// through the context's current transform: background colours, pictures, opacity (as group opacity over a
// layer's subtree), hidden layers left out, sublayers back to front. Effect views' backdrops are not drawn
// here (as on the device, a layer render does not capture a blur); the screen compositor draws them.
// Opacity is the value shown now, so a render during a fade shows the fade's progress.
// Main thread only.
#pragma once

#include "cg/CoreGraphics.h"
#include "objc/object.h"
#include "uikit/views.h"

namespace ui {

void renderLayer(const Layer& layer, cg::Context& context);

}  // namespace ui

// Image contexts: a stack per app. Begin pushes a context of `size` points at `scale` pixels per point (0:
// the main screen's scale), flipped so that UIKit drawing comes out upright; an empty size pushes no context
// (GetCurrentContext is then nil) but still needs its End.
void UIGraphicsBeginImageContextWithOptions(CGSize size, bool opaque, CGFloat scale);
CGContextRef UIGraphicsGetCurrentContext();
// A UIImage of the current image context's pixels, at its scale; nil without one.
objc::id UIGraphicsGetImageFromCurrentImageContext();
void UIGraphicsEndImageContext();
