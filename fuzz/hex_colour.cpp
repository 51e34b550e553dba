// colorFromHexString: through the message, on any text: a colour exactly for "RGB", "RRGGBB" or "RRGGBBAA"
// in hexadecimal (an optional leading "#"), with every component in 0...1; nil for anything else.
#include <cctype>
#include <cstdint>
#include <string>
#include <string_view>

#include "check.h"
#include "foundation/objects.h"
#include "uikit/UIKit.h"
#include "uikit/views.h"

namespace {

bool wellFormed(std::string_view text) {
  if (!text.empty() && text.front() == '#') text.remove_prefix(1);
  if (text.size() != 3 && text.size() != 6 && text.size() != 8) return false;
  for (char c : text)
    if (!std::isxdigit(static_cast<unsigned char>(c))) return false;
  return true;
}

bool unit(double v) {
  return v >= 0 && v <= 1;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string text(reinterpret_cast<const char*>(data), size);
  objc::id colour = msg::colorFromHexString(UIColor, fnd::string(text));
  FUZZ_CHECK(bool(colour) == wellFormed(text));
  if (auto c = objc::cast<ui::Color>(colour)) {
    const cg::RGBA& rgba = c->rgba();
    FUZZ_CHECK(unit(rgba.r) && unit(rgba.g) && unit(rgba.b) && unit(rgba.a));
  }
  return 0;
}
