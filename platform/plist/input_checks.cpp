// Pre-parse checks of binary and XML property lists; see input_checks.h for what they guard against.
#include "input_checks.h"

#include <algorithm>
#include <bit>
#include <charconv>
#include <cmath>
#include <cstring>
#include <limits>
#include <optional>
#include <string_view>
#include <system_error>
#include <vector>

namespace plist::detail {
namespace {

// ---- Binary
// -------------------------------------------------------------------------------------------------
//
// Layout: "bplist00", the objects, an offset table (one big-endian offset per object), and a 32-byte trailer
// giving the offset and reference widths, the object count, the top object and where the offset table starts.

constexpr size_t kHeaderSize = 8;
constexpr size_t kTrailerSize = 32;

uint64_t readBigEndian(const uint8_t* p, size_t width) {
  uint64_t v = 0;
  for (size_t i = 0; i < width; ++i) v = (v << 8) | p[i];
  return v;
}

enum class Kind { Scalar, String, Array, Dictionary };

struct Object {
  Kind kind = Kind::Scalar;
  uint64_t count = 0;             // references of an array, key/value pairs of a dictionary
  const uint8_t* refs = nullptr;  // where an array's or dictionary's references start
  uint64_t payloadBytes = 0;      // the bytes of a string or data
};

class BinaryCheck {
 public:
  BinaryCheck(std::span<const uint8_t> bytes, const Limits& limits) : bytes_(bytes), limits_(limits) {}

  bool run() {
    if (!readTrailer()) return false;
    scanned_.assign(objectCount_, false);
    struct Pending {
      uint64_t index;
      size_t parentDepth;
    };
    std::vector<Pending> pending{{top_, 0}};
    size_t visits = 0;
    // Invariant: visits + pending.size() <= maxObjects, since every pending value will be visited.
    while (!pending.empty()) {
      const Pending next = pending.back();
      pending.pop_back();
      if (++visits > limits_.maxObjects) return false;
      const std::optional<Object> object = objectAt(next.index);
      if (!object || !addExpanded(*object)) return false;
      if (object->kind != Kind::Array && object->kind != Kind::Dictionary) continue;

      const size_t depth = next.parentDepth + 1;
      if (depth > limits_.maxDepth) return false;
      if (object->count > limits_.maxObjects - visits - pending.size()) return false;
      const bool isDictionary = object->kind == Kind::Dictionary;
      for (uint64_t i = 0; i < object->count; ++i) {
        if (isDictionary) {
          const std::optional<uint64_t> key = reference(object->refs, i);
          if (!key) return false;
          const std::optional<Object> keyObject = objectAt(*key);
          if (!keyObject || keyObject->kind != Kind::String || !addExpanded(*keyObject)) return false;
        }
        const std::optional<uint64_t> value = reference(object->refs, isDictionary ? object->count + i : i);
        if (!value) return false;
        pending.push_back({*value, depth});
      }
    }
    return true;
  }

 private:
  bool readTrailer() {
    const size_t size = bytes_.size();
    if (size < kHeaderSize + 1 + 1 + kTrailerSize) return false;
    if (std::memcmp(bytes_.data(), "bplist00", kHeaderSize) != 0) return false;
    const uint8_t* trailer = bytes_.data() + size - kTrailerSize;
    offsetWidth_ = trailer[6];
    refWidth_ = trailer[7];
    objectCount_ = readBigEndian(trailer + 8, 8);
    top_ = readBigEndian(trailer + 16, 8);
    const uint64_t tableOffset = readBigEndian(trailer + 24, 8);
    if (offsetWidth_ < 1 || offsetWidth_ > 8 || refWidth_ < 1 || refWidth_ > 8) return false;
    if (objectCount_ == 0 || top_ >= objectCount_) return false;
    if (tableOffset <= kHeaderSize || tableOffset > size - kTrailerSize) return false;
    if (objectCount_ > (size - kTrailerSize - tableOffset) / offsetWidth_) return false;
    objectsEnd_ = static_cast<size_t>(tableOffset);
    return true;
  }

  // libplist copies a shared string or data once per reference, so their expanded total is bounded like the
  // input.
  bool addExpanded(const Object& object) {
    expandedBytes_ += object.payloadBytes;
    return expandedBytes_ <= limits_.maxBytes;
  }

  // libplist asserts (aborting the process) when a key holds a NUL, and C strings end there anyway. Each
  // string object is scanned once, however often it is referenced.
  bool freeOfNul(uint64_t index, const uint8_t* payload, uint64_t units, size_t unitSize) {
    if (scanned_[index]) return true;
    for (uint64_t i = 0; i < units; ++i) {
      if (payload[i * unitSize] == 0 && (unitSize == 1 || payload[i * unitSize + 1] == 0)) return false;
    }
    scanned_[index] = true;
    return true;
  }

  std::optional<uint64_t> reference(const uint8_t* refs, uint64_t i) const {
    const uint64_t index = readBigEndian(refs + i * refWidth_, refWidth_);
    if (index >= objectCount_) return std::nullopt;
    return index;
  }

  // The object's marker and payload lie between the header and the offset table, and its kind is one Value
  // holds.
  std::optional<Object> objectAt(uint64_t index) {
    const uint64_t offset = readBigEndian(bytes_.data() + objectsEnd_ + index * offsetWidth_, offsetWidth_);
    if (offset < kHeaderSize || offset >= objectsEnd_) return std::nullopt;
    const uint8_t* p = bytes_.data() + offset;
    const size_t available = objectsEnd_ - static_cast<size_t>(offset);  // marker included
    const uint8_t marker = p[0];
    const unsigned low = marker & 0x0f;
    const auto payloadFits = [&](uint64_t n) { return n <= available - 1; };

    switch (marker >> 4) {
      case 0x0:  // false, true; null and fill have no Value
        if (low == 0x8 || low == 0x9) return Object{};
        return std::nullopt;
      case 0x1:  // integer of 2^low bytes
        if (low <= 3 && payloadFits(uint64_t{1} << low)) return Object{};
        // 16 bytes are how unsigned values above INT64_MAX are written; only what fits int64 is accepted.
        if (low == 4 && payloadFits(16) && readBigEndian(p + 1, 8) == 0 &&
            readBigEndian(p + 9, 8) <= static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) {
          return Object{};
        }
        return std::nullopt;
      case 0x2:  // real of 4 or 8 bytes
        if ((low == 2 && payloadFits(4)) || (low == 3 && payloadFits(8))) return Object{};
        return std::nullopt;
      case 0x3: {  // date: a double; libplist converts it to int32 seconds, so it must be finite and in range
        if (marker != 0x33 || !payloadFits(8)) return std::nullopt;
        const double seconds = std::bit_cast<double>(readBigEndian(p + 1, 8));
        if (!std::isfinite(seconds) || seconds <= -2147483649.0 || seconds >= 2147483648.0)
          return std::nullopt;
        return Object{};
      }
      case 0x4:    // data
      case 0x5:    // ASCII string
      case 0x6:    // UTF-16 string
      case 0xa:    // array
      case 0xd: {  // dictionary
        uint64_t count = low;
        size_t headerSize = 1;
        if (low == 0xf) {  // the count follows as an integer object
          if (available < 2) return std::nullopt;
          const uint8_t countMarker = p[1];
          if ((countMarker >> 4) != 0x1 || (countMarker & 0x0f) > 3) return std::nullopt;
          const size_t width = size_t{1} << (countMarker & 0x0f);
          if (available < 2 + width) return std::nullopt;
          count = readBigEndian(p + 2, width);
          headerSize = 2 + width;
        }
        const unsigned type = marker >> 4;
        const size_t unit = type == 0x6 ? 2 : type == 0xa ? refWidth_ : type == 0xd ? 2 * refWidth_ : 1;
        if (count > (available - headerSize) / unit) return std::nullopt;
        Object object;
        object.count = count;
        object.refs = p + headerSize;
        if (type == 0xa) {
          object.kind = Kind::Array;
        } else if (type == 0xd) {
          object.kind = Kind::Dictionary;
        } else {
          object.kind = type == 0x4 ? Kind::Scalar : Kind::String;
          object.payloadBytes = count * unit;
          if (object.kind == Kind::String && !freeOfNul(index, object.refs, count, unit)) return std::nullopt;
        }
        return object;
      }
      default:  // UIDs, sets and unassigned markers
        return std::nullopt;
    }
  }

  std::span<const uint8_t> bytes_;
  const Limits& limits_;
  size_t offsetWidth_ = 0;
  size_t refWidth_ = 0;
  uint64_t objectCount_ = 0;
  uint64_t top_ = 0;
  size_t objectsEnd_ = 0;  // where the offset table starts
  uint64_t expandedBytes_ = 0;
  std::vector<bool> scanned_;  // string objects already found free of NUL
};

// ---- XML
// ----------------------------------------------------------------------------------------------------
//
// A lexical pass, not a parser: it finds every tag the way a simple XML lexer does (a tag ends at its first
// '>'), so it sees at least the tags libplist sees, and checks nesting and the text of number and date
// elements.

constexpr std::string_view kSpace = " \t\r\n";

std::string_view trim(std::string_view s) {
  const size_t first = s.find_first_not_of(kSpace);
  if (first == std::string_view::npos) return {};
  return s.substr(first, s.find_last_not_of(kSpace) - first + 1);
}

bool isContainer(std::string_view name) {
  return name == "array" || name == "dict";
}

bool isValue(std::string_view name) {
  return isContainer(name) || name == "string" || name == "integer" || name == "real" || name == "date" ||
         name == "data" || name == "true" || name == "false";
}

bool hasCheckedText(std::string_view name) {
  return name == "integer" || name == "real" || name == "date";
}

// libplist reads integers with strtoull(base 0) and a leading '-': text that is not a number reads as 0, a
// leading zero as octal, and values beyond 64 bits saturate. Accept decimal without leading zeros, or 0x hex,
// in int64.
bool validInteger(std::string_view text) {
  text = trim(text);
  bool negative = false;
  if (!text.empty() && (text[0] == '-' || text[0] == '+')) {
    negative = text[0] == '-';
    text.remove_prefix(1);
  }
  int base = 10;
  if (text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
    base = 16;
    text.remove_prefix(2);
  } else if (text.size() > 1 && text[0] == '0') {
    return false;
  }
  uint64_t magnitude = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), magnitude, base);
  if (text.empty() || error != std::errc() || end != text.data() + text.size()) return false;
  const uint64_t max = static_cast<uint64_t>(std::numeric_limits<int64_t>::max());
  return negative ? magnitude <= max + 1 : magnitude <= max;
}

// libplist reads reals with strtod, so text that is not a number reads as 0. Decimal, "inf", "infinity",
// "nan".
bool validReal(std::string_view text) {
  text = trim(text);
  if (!text.empty() && (text[0] == '-' || text[0] == '+')) text.remove_prefix(1);
  if (text.empty() || text[0] == '-' || text[0] == '+') return false;
  double value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  return end == text.data() + text.size() &&
         (error == std::errc() || error == std::errc::result_out_of_range);
}

int64_t daysFromCivil(int64_t year, int month, int day) {
  year -= month <= 2;
  const int64_t era = (year >= 0 ? year : year - 399) / 400;
  const int64_t yearOfEra = year - era * 400;
  const int64_t dayOfYear = (153 * (month + (month > 2 ? -3 : 9)) + 2) / 5 + day - 1;
  const int64_t dayOfEra = yearOfEra * 365 + yearOfEra / 4 - yearOfEra / 100 + dayOfYear;
  return era * 146097 + dayOfEra - 719468;
}

// "YYYY-MM-DDTHH:MM:SS[.fraction][Z]", UTC, within the int32 seconds libplist keeps (it turns anything it
// cannot read into 1970 and anything out of range into garbage, and ignores a time-zone offset).
bool validDate(std::string_view text) {
  text = trim(text);
  if (!text.empty() && text.back() == 'Z') text.remove_suffix(1);
  if (text.size() < 19) return false;
  const auto number = [&](size_t at, size_t width, int& out) {
    const auto [end, error] = std::from_chars(text.data() + at, text.data() + at + width, out);
    return error == std::errc() && end == text.data() + at + width && text[at] != '-' && text[at] != '+';
  };
  int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0;
  if (!number(0, 4, year) || text[4] != '-' || !number(5, 2, month) || text[7] != '-' || !number(8, 2, day) ||
      text[10] != 'T' || !number(11, 2, hour) || text[13] != ':' || !number(14, 2, minute) ||
      text[16] != ':' || !number(17, 2, second)) {
    return false;
  }
  if (text.size() > 19) {
    const std::string_view fraction = text.substr(20);
    if (text[19] != '.' || fraction.empty() ||
        fraction.find_first_not_of("0123456789") != std::string_view::npos) {
      return false;
    }
  }
  static constexpr int kDaysInMonth[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  const bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
  if (month < 1 || month > 12 || day < 1 || day > kDaysInMonth[month - 1] + (month == 2 && leap))
    return false;
  if (hour > 23 || minute > 59 || second > 59) return false;
  const int64_t days = daysFromCivil(year, month, day) - daysFromCivil(2001, 1, 1);
  const int64_t seconds = days * 86400 + hour * 3600 + minute * 60 + second;
  return seconds >= std::numeric_limits<int32_t>::min() && seconds <= std::numeric_limits<int32_t>::max();
}

bool validText(std::string_view element, std::string_view text) {
  if (element == "integer") return validInteger(text);
  if (element == "real") return validReal(text);
  return validDate(text);
}

}  // namespace

bool binaryIsSafeToParse(std::span<const uint8_t> bytes, const Limits& limits) {
  return BinaryCheck(bytes, limits).run();
}

bool xmlIsSafeToParse(std::span<const uint8_t> bytes, const Limits& limits) {
  constexpr auto npos = std::string_view::npos;
  const std::string_view s(reinterpret_cast<const char*>(bytes.data()), bytes.size());
  if (s.find('\0') != npos) return false;
  size_t i = s.find_first_not_of(kSpace);
  if (i == npos || s[i] != '<') return false;  // also rules out the old text format and JSON

  // Every open element counts towards the nesting bound, so that libplist's recursion stays bounded whatever
  // tags it recurses on: <plist>, the containers, and one leaf element.
  const size_t maxOpen = limits.maxDepth + 2;
  std::vector<std::string_view> open;
  size_t containers = 0;
  size_t values = 0;
  while ((i = s.find('<', i)) != npos) {
    const std::string_view rest = s.substr(i);
    if (rest.starts_with("<!--")) {
      // "<!-->" does not close a comment here; a lexer that thinks it does would see markup this one skips.
      const size_t end = s.find("-->", i + 4);
      if (end == npos || s.find("-->", i + 2) != end) return false;
      i = end + 3;
      continue;
    }
    if (rest.starts_with("<![CDATA[")) {
      const size_t end = s.find("]]>", i + 9);
      if (end == npos) return false;
      i = end + 3;
      continue;
    }
    const size_t gt = s.find('>', i);
    if (gt == npos) return false;
    const std::string_view tag = s.substr(i, gt - i + 1);
    // A '<' inside a tag leaves it to the lexer where the next tag starts; none is accepted.
    if (tag.find('<', 1) != npos) return false;
    if (rest.starts_with("<?")) {  // processing instruction, e.g. the XML declaration
      if (tag.size() < 4 || tag[tag.size() - 2] != '?') return false;
      i = gt + 1;
      continue;
    }
    if (rest.starts_with("<!")) {  // DOCTYPE; an internal subset could hide markup, so none is accepted
      if (tag.find('[') != npos) return false;
      i = gt + 1;
      continue;
    }

    const bool closing = rest.starts_with("</");
    const size_t nameStart = i + (closing ? 2 : 1);
    const size_t nameEnd = std::min(s.find_first_of(" \t\r\n/>", nameStart), gt);
    if (nameEnd == nameStart) return false;
    const std::string_view name = s.substr(nameStart, nameEnd - nameStart);
    i = gt + 1;

    if (closing) {
      if (open.empty() || open.back() != name) return false;
      open.pop_back();
      if (isContainer(name)) --containers;
      continue;
    }
    const bool selfClosing = tag.size() >= 3 && tag[tag.size() - 2] == '/';
    if (isValue(name) && ++values > limits.maxObjects) return false;
    if (isContainer(name) && containers + 1 > limits.maxDepth) return false;
    if (selfClosing) {
      if (hasCheckedText(name)) return false;  // libplist would read an empty number or date as 0
      continue;
    }
    if (open.size() >= maxOpen) return false;
    open.push_back(name);
    if (isContainer(name)) ++containers;
    if (hasCheckedText(name)) {
      // The text must run straight to the closing tag, which the loop then matches against `name`.
      const size_t next = s.find('<', i);
      if (next == npos || s.compare(next, 2, "</") != 0 || !validText(name, s.substr(i, next - i)))
        return false;
      i = next;
    }
  }
  return open.empty();
}

}  // namespace plist::detail
