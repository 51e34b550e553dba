// The labels on the screen as JSON.
#include "texts.h"

#include <cmath>

#include "uikit/shown_labels.h"
#include "values.h"

namespace sim {

// Turns each label from ui::shownLabels into one JSON object, in the order received.
Json screenTexts(const ui::Screen& screen) {
  Json::Array texts;
  for (const ui::ShownLabel& shown : ui::shownLabels(screen)) {
    Json entry = Json::Object{};
    entry.set("text", shown.text);
    entry.set("frame", rect(shown.frame));
    // Rounds to six decimals, so 0.1 + 0.2 is listed as 0.3.
    entry.set("alpha", std::round(shown.alpha * 1e6) / 1e6);
    texts.push_back(std::move(entry));
  }
  return texts;
}

}  // namespace sim
