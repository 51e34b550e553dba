// Colour utilities as tweaks call them: the average colour of a picture and its palette.
//
//   id colour = msg::averageColor_withAlpha(NEPColorUtils, image, 0.7);     // nil for no picture
//   id primary = msg::primary(msg::averageColors_withAlpha(NEPColorUtils, image, 1.0));
//
// averageColor:withAlpha: gives the alpha-weighted average colour of the picture's pixels with the given
// alpha, or nil when there is no picture or it is wholly transparent. averageColors:withAlpha: gives a
// palette whose `primary` is the picture's dominant colour, `secondary` the next one (or the primary again),
// and `background` the average, each with the given alpha; nil for no picture. Class messages; any thread
// (they read only the immutable picture).
#pragma once

#include "uikit/UIKit.h"

inline constexpr objc::ClassNamed<"NEPColorUtils"> NEPColorUtils;
inline constexpr objc::ClassNamed<"NEPPalette"> NEPPalette;

namespace msg {
inline constexpr objc::Message<"averageColor:withAlpha:", objc::id(objc::id, double)> averageColor_withAlpha;
inline constexpr objc::Message<"averageColors:withAlpha:", objc::id(objc::id, double)>
    averageColors_withAlpha;
inline constexpr objc::Message<"primary", objc::id()> primary;
inline constexpr objc::Message<"secondary", objc::id()> secondary;
inline constexpr objc::Message<"background", objc::id()> background;
}  // namespace msg
