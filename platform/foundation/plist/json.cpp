// parseJson(): strict JSON into Values, by recursive descent bounded by Limits::maxDepth.
#include <charconv>
#include <cmath>
#include <string>
#include <system_error>
#include <unordered_map>

#include "plist/property_list.h"
#include "utf8.h"

namespace plist {
namespace {

// Reads exactly four hex digits at pos and moves pos past them only on success. The caller must
// keep pos at or below text.size(), since the unsigned subtraction would wrap otherwise. Comparing
// end with the fourth position refuses a short run: "12g4" stops after two digits.
std::optional<unsigned> hex4(std::string_view text, size_t& pos) {
  if (text.size() - pos < 4) return std::nullopt;
  unsigned v = 0;
  const auto [end, error] = std::from_chars(text.data() + pos, text.data() + pos + 4, v, 16);
  if (error != std::errc() || end != text.data() + pos + 4) return std::nullopt;
  pos += 4;
  return v;
}

// Encodes one code point in one to four bytes. U+20AC takes the three-byte branch and gives e2 82
// ac. A lone surrogate would be encoded as it stands, so scanJsonString() must refuse those first.
void appendUtf8(std::string& out, char32_t c) {
  if (c < 0x80) {
    out += static_cast<char>(c);
  } else if (c < 0x800) {
    out += static_cast<char>(0xc0 | (c >> 6));
    out += static_cast<char>(0x80 | (c & 0x3f));
  } else if (c < 0x10000) {
    out += static_cast<char>(0xe0 | (c >> 12));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3f));
    out += static_cast<char>(0x80 | (c & 0x3f));
  } else {
    out += static_cast<char>(0xf0 | (c >> 18));
    out += static_cast<char>(0x80 | ((c >> 12) & 0x3f));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3f));
    out += static_cast<char>(0x80 | (c & 0x3f));
  }
}

}  // namespace

std::optional<std::string> scanJsonString(std::string_view text, size_t& pos) {
  ++pos;  // '"'
  std::string out;
  for (;;) {
    if (pos >= text.size()) return std::nullopt;
    // Without the unsigned cast, a UTF-8 byte would be negative where char is signed, and the
    // control character test below would refuse it.
    const auto c = static_cast<unsigned char>(text[pos++]);
    if (c == '"') return out;
    if (c < 0x20) return std::nullopt;
    if (c != '\\') {
      out += static_cast<char>(c);
      continue;
    }
    if (pos >= text.size()) return std::nullopt;
    switch (text[pos++]) {
      case '"':
        out += '"';
        break;
      case '\\':
        out += '\\';
        break;
      case '/':
        out += '/';
        break;
      case 'b':
        out += '\b';
        break;
      case 'f':
        out += '\f';
        break;
      case 'n':
        out += '\n';
        break;
      case 'r':
        out += '\r';
        break;
      case 't':
        out += '\t';
        break;
      case 'u': {
        std::optional<unsigned> unit = hex4(text, pos);
        // A low surrogate is valid only as the second half of a pair, so one that comes first is
        // refused.
        if (!unit || (*unit >= 0xdc00 && *unit <= 0xdfff)) return std::nullopt;
        char32_t code = *unit;
        if (*unit >= 0xd800 && *unit <= 0xdbff) {  // a surrogate pair
          if (text.substr(pos, 2) != "\\u") return std::nullopt;
          pos += 2;
          std::optional<unsigned> second = hex4(text, pos);
          if (!second || *second < 0xdc00 || *second > 0xdfff) return std::nullopt;
          code = 0x10000 + ((*unit - 0xd800) << 10) + (*second - 0xdc00);
        }
        appendUtf8(out, code);
        break;
      }
      default:
        return std::nullopt;
    }
  }
}

namespace {

// A parser for one document. The methods share the cursor pos_, which only moves forward: one
// character of lookahead picks the rule, and the first failure travels up as nullopt without
// trying anything else. Since pos_ and values_ are not reset, an instance serves a single
// document() call.
class JsonParser {
 public:
  JsonParser(std::string_view text, const Limits& limits) : text_(text), limits_(limits) {}

  std::optional<Value> document() {
    skipSpace();
    std::optional<Value> value = parseValue(0);
    skipSpace();
    // Anything but white space after the top-level value refuses the document, so "1 2" fails even
    // though its first value parsed.
    if (!value || pos_ != text_.size()) return std::nullopt;
    return value;
  }

 private:
  bool atEnd() const { return pos_ >= text_.size(); }
  char peek() const { return text_[pos_]; }

  void skipSpace() {
    while (!atEnd() && (peek() == ' ' || peek() == '\t' || peek() == '\n' || peek() == '\r')) ++pos_;
  }

  bool consume(char c) {
    if (atEnd() || peek() != c) return false;
    ++pos_;
    return true;
  }

  // Does not look at what follows the word. In "truex" the match succeeds and the caller then
  // fails on the x, where it expects a comma, a closing bracket or the end.
  bool literal(std::string_view word) {
    if (text_.substr(pos_, word.size()) != word) return false;
    pos_ += word.size();
    return true;
  }

  // `depth` counts the containers around the value.
  std::optional<Value> parseValue(size_t depth) {
    // Containers and their members count alike, but keys do not: [1,2] uses three of maxObjects.
    // The atEnd() test must come before peek(), which does not check bounds.
    if (++values_ > limits_.maxObjects || atEnd()) return std::nullopt;
    switch (peek()) {
      case '{':
        return parseObject(depth + 1);
      case '[':
        return parseArray(depth + 1);
      case '"': {
        std::optional<std::string> s = parseString();
        if (!s) return std::nullopt;
        return Value(std::move(*s));
      }
      case 't':
        if (literal("true")) return Value(true);
        return std::nullopt;
      case 'f':
        if (literal("false")) return Value(false);
        return std::nullopt;
      default:  // null has no Value, so a document holding one is refused whole
        return parseNumber();
    }
  }

  std::optional<Value> parseArray(size_t depth) {
    // The outermost container has depth 1, so with maxDepth 1 the text [1] passes and [[1]] is
    // refused. Testing before any item is read bounds the recursion, and with it the stack.
    if (depth > limits_.maxDepth) return std::nullopt;
    ++pos_;  // '['
    Array array;
    skipSpace();
    // The empty array is recognised only here. After a comma the loop demands another value, so
    // "[1,]" fails in parseNumber(), which finds no digit at the bracket.
    if (consume(']')) return Value(std::move(array));
    for (;;) {
      skipSpace();
      std::optional<Value> item = parseValue(depth);
      if (!item) return std::nullopt;
      array.push_back(std::move(*item));
      skipSpace();
      if (consume(']')) return Value(std::move(array));
      if (!consume(',')) return std::nullopt;
    }
  }

  std::optional<Value> parseObject(size_t depth) {
    if (depth > limits_.maxDepth) return std::nullopt;
    ++pos_;  // '{'
    Dictionary dict;
    std::unordered_map<std::string, size_t>
        index;  // a repeated key keeps its first place and takes the last value
    skipSpace();
    if (consume('}')) return Value(std::move(dict));
    for (;;) {
      skipSpace();
      if (atEnd() || peek() != '"') return std::nullopt;
      std::optional<std::string> key = parseString();
      if (!key) return std::nullopt;
      skipSpace();
      if (!consume(':')) return std::nullopt;
      skipSpace();
      std::optional<Value> item = parseValue(depth);
      if (!item) return std::nullopt;
      // The index gives a key's position in dict without a search through the entries. try_emplace
      // copies the key, which leaves the original free to be moved into dict. {"a":1,"b":2,"a":3}
      // yields a=3, then b=2.
      const auto [it, added] = index.try_emplace(*key, dict.size());
      if (added) {
        dict.emplace_back(std::move(*key), std::move(*item));
      } else {
        dict[it->second].second = std::move(*item);
      }
      skipSpace();
      if (consume('}')) return Value(std::move(dict));
      if (!consume(',')) return std::nullopt;
    }
  }

  std::optional<std::string> parseString() {
    std::optional<std::string> out = scanJsonString(text_, pos_);
    // Escapes only add well-formed sequences, so this checks what came in raw, and refuses an escaped NUL,
    // which no property list can hold.
    if (!out || !detail::isStorableText(*out)) return std::nullopt;
    return out;
  }

  bool digits() {
    const size_t start = pos_;
    while (!atEnd() && peek() >= '0' && peek() <= '9') ++pos_;
    return pos_ > start;
  }

  // Walks the JSON number grammar first and converts afterwards, because from_chars alone would
  // accept forms JSON forbids, such as "01". Here the zero ends the integer part and the 1 is left
  // for the caller to refuse.
  std::optional<Value> parseNumber() {
    const size_t start = pos_;
    consume('-');
    if (consume('0')) {
      // no further integer digits after a leading zero
    } else if (!digits()) {
      return std::nullopt;
    }
    bool integral = true;
    if (consume('.')) {
      integral = false;
      if (!digits()) return std::nullopt;
    }
    if (!atEnd() && (peek() == 'e' || peek() == 'E')) {
      integral = false;
      ++pos_;
      // At most one sign is taken: the minus is tried only if there was no plus, so "1e+-2" fails
      // for want of digits.
      if (!consume('+')) consume('-');
      if (!digits()) return std::nullopt;
    }
    const char* first = text_.data() + start;
    const char* last = text_.data() + pos_;
    if (integral) {
      int64_t n = 0;
      const auto [end, error] = std::from_chars(first, last, n);
      // An integer outside int64_t falls through to the double below: 9223372036854775808 becomes
      // a double, while 9223372036854775807 stays an integer. A fraction or exponent always gives
      // a double, even in 1.0.
      if (error == std::errc() && end == last) return Value(n);
    }
    double d = 0;
    const auto [end, error] = std::from_chars(first, last, d);
    // A number too large for a double, such as 1e400, is refused rather than turned into infinity.
    if (error != std::errc() || end != last || !std::isfinite(d)) return std::nullopt;
    return Value(d);
  }

  std::string_view text_;
  // Held by reference, as the text is held by view, so both must outlive the parser. parseJson()
  // uses it up within one expression.
  const Limits& limits_;
  size_t pos_ = 0;
  size_t values_ = 0;
};

}  // namespace

std::optional<Value> parseJson(std::string_view text, const Limits& limits) {
  if (text.size() > limits.maxBytes) return std::nullopt;
  return JsonParser(text, limits).document();
}

}  // namespace plist
