// vitreoprefs-specifiers FILE: writes the pane's specifier list "root" (an XML property list) to FILE.
//
// The cells are listed here, in the order the pane shows them; each setting's key, the value it shows while
// the key is absent, the domain it writes and the notification it posts come from the settings' description
// (vitreo/settings.h), so the pane cannot drift from what the tweak reads.
#include <charconv>
#include <cstdio>
#include <string>

#include "plist/property_list.h"
#include "vitreo/settings.h"

namespace {

using plist::Array;
using plist::Dictionary;
using plist::Value;
using vitreo::Setting;

// A real as the shortest text that reads back as the same float, read as a double: 0.8f is written 0.8.
double real(float value) {
  char text[32];
  auto written = std::to_chars(text, text + sizeof text, value);
  double wide = 0;
  std::from_chars(text, written.ptr, wide);
  return wide;
}

Value defaultOf(const Setting<float>& s) {
  return real(s.absent);
}
Value defaultOf(const Setting<bool>& s) {
  return s.absent;
}
Value defaultOf(const Setting<const char*>& s) {
  return s.absent;
}

Dictionary group(const char* label, const char* footer = nullptr) {
  Dictionary cell{{"cell", "PSGroupCell"}, {"label", label}};
  if (footer) cell.emplace_back("footerText", footer);
  return cell;
}

// A cell that edits `setting`: its kind, label and what it writes, then the cell's own keys.
template <class T>
Dictionary cell(const char* kind, const char* label, const Setting<T>& setting, Dictionary more = {}) {
  Dictionary cell{{"cell", kind}, {"label", label}};
  for (auto& entry : more) cell.push_back(std::move(entry));
  cell.emplace_back("key", setting.key);
  cell.emplace_back("defaults", kPreferencesDomain);
  cell.emplace_back("default", defaultOf(setting));
  cell.emplace_back("PostNotification", kReloadNotification);
  return cell;
}

Value rootList() {
  using namespace vitreo::setting;
  Array items{
      group("Blur", "Changes to the blur and the tint show after Apply."),
      cell("PSSliderCell", "Opacity", blurslid, {{"min", 0.0}, {"max", 1.0}, {"showValue", true}}),
      cell("PSSwitchCell", "Dark blur", darkblurenabled),
      cell("PSLinkListCell", "Blur style", darkblurenabled,
           {{"detail", "VitreoListItemsController"},
            {"validTitles", Array{"Dark", "Light"}},
            {"validValues", Array{true, false}}}),
      group("Tint"),
      cell("PSSwitchCell", "Custom colour", customenabled),
      cell("PSEditTextCell", "Colour", blurcolor, {{"format", "hexColor"}}),
      group("Music", "Shows the next time the lock screen appears."),
      cell("PSSwitchCell", "Artwork colour", musiccolorenabled),
  };
  return Dictionary{{"title", "Vitreo"}, {"items", std::move(items)}};
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: vitreoprefs-specifiers FILE\n");
    return 2;
  }
  if (!plist::writeFileAtomically(argv[1], rootList(), plist::Format::Xml)) {
    std::fprintf(stderr, "vitreoprefs-specifiers: cannot write %s\n", argv[1]);
    return 1;
  }
  return 0;
}
