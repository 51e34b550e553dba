// Reading and writing deb822 stanzas; dpkg's rules for names, versions and relations.
#include "control.h"

#include <algorithm>
#include <cctype>

namespace device::control {
namespace {

// Newlines are not trimmed, and a carriage return goes only from the end; parseDepends turns
// newlines into spaces itself for that reason.
std::string_view trim(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t' || text.back() == '\r'))
    text.remove_suffix(1);
  return text;
}

// The casts matter: tolower is undefined for a negative char, which a byte above 127 can be.
bool sameName(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

// A field name: printable ASCII without spaces or colons, not starting with "-" or "#".
bool validFieldName(std::string_view name) {
  if (name.empty() || name.front() == '-' || name.front() == '#') return false;
  return std::all_of(name.begin(), name.end(), [](char c) { return c > ' ' && c <= '~' && c != ':'; });
}

bool isDigit(char c) {
  return c >= '0' && c <= '9';
}

// dpkg's weight of a character in the non-digit parts: "~" sorts before everything, even the end; letters
// before other characters.
int order(char c) {
  // A digit weighs the same as the end of the text, so a non-digit part that stops at a digit
  // compares like one that stops at the end. Letters keep their code ('a' is 97) and other
  // characters get 256 added ('+' is 299), which puts them after all ASCII letters.
  if (isDigit(c)) return 0;
  if (std::isalpha(static_cast<unsigned char>(c))) return c;
  if (c == '~') return -1;
  if (c) return c + 256;
  return 0;
}

// Compares alternating runs, first the non-digits by weight, then the digits by number, until a
// run differs or both texts end. Only the sign of the result means anything. "1.0~rc1" against
// "1.0" ends at "~" against the end of the text, -1 against 0, so the release candidate is older.
int compareParts(std::string_view a, std::string_view b) {
  size_t i = 0, j = 0;
  while (i < a.size() || j < b.size()) {
    int first = 0;
    while ((i < a.size() && !isDigit(a[i])) || (j < b.size() && !isDigit(b[j]))) {
      int ac = i < a.size() ? order(a[i]) : 0, bc = j < b.size() ? order(b[j]) : 0;
      if (ac != bc) return ac - bc;
      ++i, ++j;
    }
    while (i < a.size() && a[i] == '0') ++i;
    while (j < b.size() && b[j] == '0') ++j;
    // With leading zeros skipped, the longer run of digits is the larger number, and the first
    // differing digit decides only between runs of equal length. For "10" against "9", first
    // becomes '1' - '9' = -8, but the digit left over in "10" returns 1. No run is converted to an
    // integer, so a long one cannot overflow.
    while (i < a.size() && isDigit(a[i]) && j < b.size() && isDigit(b[j])) {
      if (!first) first = a[i] - b[j];
      ++i, ++j;
    }
    if (i < a.size() && isDigit(a[i])) return 1;
    if (j < b.size() && isDigit(b[j])) return -1;
    if (first) return first;
  }
  return 0;
}

struct Version {
  unsigned long epoch = 0;
  // Views into the text given to split(), which must outlive them.
  std::string_view upstream, revision;
};

// Cuts at the first colon and the last hyphen: "1:2.0-rc-3" gives epoch 1, upstream "2.0-rc" and
// revision "3". Nothing is checked here: what comes before a colon must be digits, few enough for
// the epoch to hold.
Version split(std::string_view text) {
  Version v;
  if (size_t colon = text.find(':'); colon != std::string_view::npos) {
    for (char c : text.substr(0, colon)) v.epoch = v.epoch * 10 + unsigned(c - '0');
    text.remove_prefix(colon + 1);
  }
  if (size_t dash = text.rfind('-'); dash != std::string_view::npos) {
    v.revision = text.substr(dash + 1);
    text = text.substr(0, dash);
  }
  v.upstream = text;
  return v;
}

}  // namespace

base::Expected<std::vector<Stanza>> parse(std::string_view text) {
  std::vector<Stanza> stanzas;
  Stanza current;
  size_t number = 0;
  // Does nothing when no field has been collected, so several blank lines in a row make no empty
  // stanzas. The clear() puts the moved-from vector back into a known state.
  auto close = [&] {
    if (!current.empty()) stanzas.push_back(std::move(current));
    current.clear();
  };
  while (!text.empty()) {
    size_t end = text.find('\n');
    std::string_view line = text.substr(0, end);
    text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
    ++number;
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    // This comes before the continuation test: a line of spaces alone ends the stanza rather than
    // continuing a field.
    if (trim(line).empty()) {
      close();
      continue;
    }
    if (line.front() == ' ' || line.front() == '\t') {
      if (current.empty()) {
        return base::unexpected("line " + std::to_string(number) +
                                " continues a field, but no field comes before it");
      }
      // The line is added untrimmed, so format() can write its indentation back as it was.
      current.back().value += "\n" + std::string(line);
      continue;
    }
    if (line.front() == '#') continue;  // a comment, as dpkg allows in control files
    size_t colon = line.find(':');
    std::string_view name = colon == std::string_view::npos ? line : line.substr(0, colon);
    if (colon == std::string_view::npos || !validFieldName(name)) {
      return base::unexpected("line " + std::to_string(number) + " is not a field (NAME: VALUE)");
    }
    // find() ignores case, so "version" after "Version" counts as given twice.
    if (find(current, name)) {
      return base::unexpected("the field " + std::string(name) + " is given twice");
    }
    current.push_back({std::string(name), std::string(trim(line.substr(colon + 1)))});
  }
  // The last stanza need not be followed by a blank line.
  close();
  return stanzas;
}

std::string format(const Stanza& stanza) {
  std::string text;
  for (const Field& field : stanza) {
    text += field.name + ":";
    // A value that starts with a newline has an empty first line, as in a list that begins on the
    // next line; the colon then ends its line with no space after it.
    if (!field.value.empty() && field.value.front() != '\n') text += " ";
    text += field.value + "\n";
  }
  return text;
}

// The pointer leads into the stanza and holds only until the stanza is changed or destroyed.
const std::string* find(const Stanza& stanza, std::string_view name) {
  for (const Field& field : stanza)
    if (sameName(field.name, name)) return &field.value;
  return nullptr;
}

bool validName(std::string_view name) {
  if (name.size() < 2 || !(std::islower(static_cast<unsigned char>(name[0])) || isDigit(name[0])))
    return false;
  return std::all_of(name.begin(), name.end(), [](char c) {
    return std::islower(static_cast<unsigned char>(c)) || isDigit(c) || c == '+' || c == '-' || c == '.';
  });
}

base::Expected<> checkVersion(std::string_view text) {
  if (text.empty()) return base::unexpected("is empty");
  if (text.size() > 256) return base::unexpected("is too long");
  size_t colon = text.find(':');
  if (colon != std::string_view::npos) {
    std::string_view epoch = text.substr(0, colon);
    // Nine digits at most, so split() cannot overflow the epoch: 999999999 fits in 32 bits. This
    // has to pass before split() is called, since split() takes the digits for granted.
    if (epoch.empty() || epoch.size() > 9 || !std::all_of(epoch.begin(), epoch.end(), isDigit))
      return base::unexpected("has an epoch that is not a number");
  }
  Version v = split(text);
  if (v.upstream.empty() || !isDigit(v.upstream.front()))
    return base::unexpected("does not start with a digit");
  // For "1.0-" split() gives an empty revision, just as for "1.0", so the hyphen has to be looked
  // for in the text itself.
  if (text.back() == '-') return base::unexpected("has an empty revision");
  // Hyphens belong to the upstream part only when a revision follows, and colons only after an epoch: both
  // hold by where split() cut.
  for (char c : v.upstream)
    if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '.' || c == '+' || c == '~' || c == '-' ||
          c == ':'))
      return base::unexpected("holds the character '" + std::string(1, c) + "'");
  // No hyphen can turn up here, since split() cut at the last one.
  for (char c : v.revision)
    if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '.' || c == '+' || c == '~'))
      return base::unexpected("has a revision holding the character '" + std::string(1, c) + "'");
  return {};
}

int compareVersions(std::string_view a, std::string_view b) {
  Version x = split(a), y = split(b);
  // The epoch outranks the rest: "1:1.0" is newer than "9.0", whose epoch is 0.
  if (x.epoch != y.epoch) return x.epoch < y.epoch ? -1 : 1;
  if (int upstream = compareParts(x.upstream, y.upstream)) return upstream;
  // A version without a revision equals one with revision 0: compareParts skips the zero of
  // "1.0-0" and finds nothing left on either side.
  return compareParts(x.revision, y.revision);
}

// Commas separate groups and bars the alternatives within one: "a1, b1 (>= 1) | c1" gives two
// groups, the second with two relations. An empty part is an error, so empty text or a trailing
// comma fails as not being a package name.
base::Expected<std::vector<Alternatives>> parseDepends(std::string_view text) {
  std::vector<Alternatives> groups;
  auto fail = [](std::string_view part, const char* why) -> base::Expected<std::vector<Alternatives>> {
    return base::unexpected("\"" + std::string(trim(part)) + "\" " + why);
  };
  while (true) {
    size_t comma = text.find(',');
    std::string_view group = text.substr(0, comma);
    Alternatives alternatives;
    while (true) {
      size_t bar = group.find('|');
      std::string_view part = trim(group.substr(0, bar));
      // Continuation lines of the field are plain white space here.
      std::string flat(part);
      std::replace(flat.begin(), flat.end(), '\n', ' ');
      std::string_view rest = trim(flat);
      Relation relation;
      relation.text = std::string(rest);
      size_t nameEnd = 0;
      // The name also ends at a character that opens a qualifier or a list, so a space before it
      // is optional: "foo(>= 1)" gives "foo".
      while (nameEnd < rest.size() && rest[nameEnd] != ' ' && rest[nameEnd] != '(' && rest[nameEnd] != '[' &&
             rest[nameEnd] != '<' && rest[nameEnd] != ':')
        ++nameEnd;
      relation.name = std::string(rest.substr(0, nameEnd));
      if (!validName(relation.name)) return fail(part, "is not a package name");
      rest = trim(rest.substr(nameEnd));
      if (!rest.empty() && rest.front() == ':') {  // an architecture qualifier: any architecture will do
        // In ":any (>= 2)" the qualifier is dropped up to the space, and the version relation is
        // still read.
        size_t end = rest.find_first_of(" ([<");
        rest = trim(rest.substr(end == std::string_view::npos ? rest.size() : end));
      }
      if (!rest.empty() && rest.front() == '(') {
        size_t close = rest.find(')');
        if (close == std::string_view::npos) return fail(part, "has no closing parenthesis");
        std::string_view inside = trim(rest.substr(1, close - 1));
        size_t opEnd = 0;
        // Takes the whole run of relation characters, so "=>" is refused as one unknown operator.
        // "(1.0)" has an empty operator and is refused too.
        while (opEnd < inside.size() &&
               (inside[opEnd] == '<' || inside[opEnd] == '=' || inside[opEnd] == '>'))
          ++opEnd;
        std::string op(inside.substr(0, opEnd));
        if (op == "<") op = "<=";  // dpkg's obsolete spellings
        if (op == ">") op = ">=";
        static const std::string ops[] = {"<<", "<=", "=", ">=", ">>"};
        if (std::find(std::begin(ops), std::end(ops), op) == std::end(ops))
          return fail(part, "has no relation (<< <= = >= >>)");
        relation.op = op;
        relation.version = std::string(trim(inside.substr(opEnd)));
        if (!checkVersion(relation.version)) return fail(part, "names a version that is not one");
        rest = trim(rest.substr(close + 1));
      }
      // Architecture lists and build profiles belong to source packages; a binary package has none.
      if (!rest.empty()) return fail(part, "is not a relation (NAME [(OP VERSION)])");
      alternatives.push_back(std::move(relation));
      if (bar == std::string_view::npos) break;
      group.remove_prefix(bar + 1);
    }
    groups.push_back(std::move(alternatives));
    if (comma == std::string_view::npos) break;
    text.remove_prefix(comma + 1);
  }
  return groups;
}

bool satisfies(std::string_view installed, const Relation& relation) {
  if (relation.op.empty()) return true;
  int c = compareVersions(installed, relation.version);
  if (relation.op == "<<") return c < 0;
  if (relation.op == "<=") return c <= 0;
  if (relation.op == "=") return c == 0;
  if (relation.op == ">=") return c >= 0;
  // Only ">>" is left here for a relation from parseDepends, which lets no other operator through.
  return c > 0;
}

}  // namespace device::control
