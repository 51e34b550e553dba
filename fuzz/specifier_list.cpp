// Specifier lists as the Settings app reads a preference bundle's pages: the bytes become a list file, then
// the list is read as loadSpecifiersFromPlistName:target: reads it. Whatever the file holds, reading never
// crashes and gives nil or an array of specifiers that each make a working cell.
#include <stdlib.h>

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <string>

#include "check.h"
#include "foundation/objects.h"
#include "preferences/specifiers.h"

namespace {

std::filesystem::path file;

bool isText(const objc::id& object) {
  return fnd::text(object).has_value();
}

void checkSpecifier(const ps::Specifier& s) {
  using ps::CellType;
  CellType type = s.cellType();
  FUZZ_CHECK(type == CellType::Group || isText(s.name()));
  bool holdsValue = type == CellType::Switch || type == CellType::Slider || type == CellType::EditText ||
                    type == CellType::LinkList;
  if (holdsValue) FUZZ_CHECK(s.key() && !s.key()->empty());
  if (type == CellType::Slider)
    FUZZ_CHECK(std::isfinite(s.minimum()) && std::isfinite(s.maximum()) && s.minimum() < s.maximum());
  if (type == CellType::LinkList) {
    auto titles = objc::cast<fnd::Array>(s.titles());
    auto values = objc::cast<fnd::Array>(s.values());
    FUZZ_CHECK(titles && values && !titles->items().empty() &&
               titles->items().size() == values->items().size());
    for (const objc::id& title : titles->items()) FUZZ_CHECK(isText(title));
  }
  if (type == CellType::LinkList || type == CellType::Link) FUZZ_CHECK(s.detailClass() != nullptr);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  file = fuzz::scratchFolder("vitreo-fuzz-specifiers") / "root.plist";
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::writeInput(file, data, size);

  static const objc::id target = fnd::string("the page");
  objc::id title;
  objc::id list = ps::loadSpecifierList(file, target, &title);
  FUZZ_CHECK(!title || isText(title));
  if (!list) return 0;
  auto specifiers = objc::cast<fnd::Array>(list);
  FUZZ_CHECK(specifiers != nullptr);
  for (const objc::id& item : specifiers->items()) {
    auto s = objc::cast<ps::Specifier>(item);
    FUZZ_CHECK(s != nullptr);
    checkSpecifier(*s);
  }
  return 0;
}
