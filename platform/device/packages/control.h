// Control files and the status database as text: deb822 stanzas, package names, versions and Depends.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/expected.h"

namespace device::control {

struct Field {
  std::string name;
  // The first line's text, then each continuation line as written (its leading space kept), "\n" between.
  std::string value;
};
using Stanza = std::vector<Field>;

// The stanzas of `text`, blank lines between them; the error says which line is malformed (no colon, a
// field name that is not one, a continuation with nothing to continue, a field given twice).
base::Expected<std::vector<Stanza>> parse(std::string_view text);
// The stanza as dpkg writes it, ending in a newline (no blank line).
std::string format(const Stanza& stanza);
// The value of the field (names compare without case), or null.
const std::string* find(const Stanza& stanza, std::string_view name);

[[nodiscard]] bool validName(std::string_view name);
// Checks the version's own syntax: [EPOCH:]UPSTREAM[-REVISION], the upstream part starting with a digit. The
// error says what is wrong with it, as the end of a sentence about the version ("is empty").
base::Expected<> checkVersion(std::string_view version);
[[nodiscard]] int compareVersions(std::string_view a, std::string_view b);

struct Relation {
  std::string name;
  std::string op;  // "", "<<", "<=", "=", ">=", ">>"
  std::string version;
  std::string text;  // as written
};
// One Depends group: alternatives, any of which will do.
using Alternatives = std::vector<Relation>;
base::Expected<std::vector<Alternatives>> parseDepends(std::string_view text);
[[nodiscard]] bool satisfies(std::string_view installedVersion, const Relation& relation);

}  // namespace device::control
