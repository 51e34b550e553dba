// A slow, obvious backdrop filter that cg::applyBackdrop is checked against: a full-resolution Gaussian in
// doubles (kernel to ±4 sigma, renormalised; edges extended), then saturation about Rec. 709 luma clamped to
// a valid premultiplied colour, then the tint composited over, rounded to 8 bits once at the end.
// Tests only; single-threaded.
#pragma once

#include "cg/bitmap.h"
#include "cg/blur.h"

namespace reference {

cg::Bitmap backdrop(const cg::Bitmap& behind, const cg::BackdropLook& look);

}  // namespace reference
