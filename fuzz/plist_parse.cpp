// The property-list reader with its default limits, on any bytes: it gives a value or nothing, never a
// crash, and a value it gives writes back (binary and XML) and reads back as the same value.
#include <cmath>
#include <cstdint>
#include <span>

#include "check.h"
#include "plist/property_list.h"

namespace {

// Equal as the formats keep values: NaN equals NaN; dates to the microsecond, which writing rounds to;
// `xml` also takes -0.0 as 0.0 and keeps dates to whole seconds towards zero, of the time rounded to the
// microsecond (so 1.9999999 s writes as 2 s).
bool same(const plist::Value& a, const plist::Value& b, bool xml) {
  if (a.content.index() != b.content.index()) return false;
  if (auto* x = a.get<double>()) {
    double y = *b.get<double>();
    return (std::isnan(*x) && std::isnan(y)) || (*x == y && (xml || std::signbit(*x) == std::signbit(y)));
  }
  if (auto* x = a.get<plist::Date>()) {
    double y = b.get<plist::Date>()->secondsSince2001;
    double t = x->secondsSince2001;
    if (!xml) return std::abs(t - y) <= 1e-6;
    return y == std::trunc(t) || y == std::trunc(t + (t < 0 ? -1e-6 : 1e-6));
  }
  if (auto* x = a.get<plist::Array>()) {
    auto* y = b.get<plist::Array>();
    if (x->size() != y->size()) return false;
    for (size_t i = 0; i < x->size(); ++i)
      if (!same((*x)[i], (*y)[i], xml)) return false;
    return true;
  }
  if (auto* x = a.get<plist::Dictionary>()) {
    auto* y = b.get<plist::Dictionary>();
    if (x->size() != y->size()) return false;
    for (size_t i = 0; i < x->size(); ++i)
      if ((*x)[i].first != (*y)[i].first || !same((*x)[i].second, (*y)[i].second, xml)) return false;
    return true;
  }
  return a == b;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto value = plist::parse(std::span(data, size));
  if (!value) return 0;
  for (plist::Format format : {plist::Format::Binary, plist::Format::Xml}) {
    std::vector<uint8_t> bytes = plist::serialize(*value, format);
    if (bytes.empty()) continue;  // beyond what writing promises to read back
    auto again = plist::parse(bytes);
    FUZZ_CHECK(again.has_value());
    FUZZ_CHECK(same(*value, *again, format == plist::Format::Xml));
  }
  return 0;
}
