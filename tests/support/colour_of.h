// The components of a colour object, for tests that check the colours the platform hands out.
#pragma once

#include <optional>

#include "uikit/views.h"

// The straight components of a UIColor; nothing for nil or any other object.
inline std::optional<cg::RGBA> rgbaOf(const objc::id& colour) {
  auto c = objc::cast<ui::Color>(colour);
  return c ? std::optional(c->rgba()) : std::nullopt;
}
