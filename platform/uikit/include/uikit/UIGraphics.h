// UIKit's image contexts, as the tweak and the preference bundle draw with them: plain functions over
// CoreGraphics contexts, without the C++ view classes.
//
// Main thread only.
#pragma once

#include "cg/CGGeometry.h"
#include "cg/CoreGraphics.h"
#include "objc/object.h"

// Image contexts: a stack per app. Begin pushes a context of `size` points at `scale` pixels per point (0:
// the main screen's scale), flipped so that UIKit drawing comes out upright; an empty size pushes no context
// (GetCurrentContext is then nil) but still needs its End.
void UIGraphicsBeginImageContextWithOptions(CGSize size, bool opaque, CGFloat scale);
CGContextRef UIGraphicsGetCurrentContext();
// A UIImage of the current image context's pixels, at its scale; nil without one.
objc::id UIGraphicsGetImageFromCurrentImageContext();
void UIGraphicsEndImageContext();
