// How layers hand their opacity changes to the animation system (uikit/animation.h), so that a running
// animation block can record them. Private to UIKit.
#pragma once

namespace ui {
class Layer;
}

namespace ui::animation {

// Called by layers before an opacity changes, so that a running animation block can record it.
void opacityWillChange(Layer& layer, double from, double to);

}  // namespace ui::animation
