// The status bar as every app of the device shows it: 44 points tall, the time at the left (semibold, 15
// points), the signal bars and the battery at the right, all in one colour (white over dark content, black
// over light). The time is the caller's to set: the host app shows the device's clock in it.
//
// Main thread only, like the views.
#pragma once

#include "cg/bitmap.h"
#include "objc/object.h"

namespace ui {

struct StatusBar {
  objc::id view;  // 44 points tall, as wide as asked, transparent behind its content
  objc::id time;  // the label that shows the time
};

StatusBar makeStatusBar(double width, cg::RGBA content);

}  // namespace ui
