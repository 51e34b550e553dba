// Specifiers, and reading specifier lists from property-list files.
#include "preferences/specifiers.h"

#include <cmath>

#include "foundation/preferences.h"
#include "objc/define.h"
#include "preferences/Preferences.h"

namespace ps {
namespace {

// Matches the kind's exact spelling, case included. PSListItemCell is not among the names, so a
// list item asking for that kind is left out like one with an unknown name.
std::optional<CellType> cellTypeNamed(std::string_view name) {
  if (name == "PSGroupCell") return CellType::Group;
  if (name == "PSSwitchCell") return CellType::Switch;
  if (name == "PSSliderCell") return CellType::Slider;
  if (name == "PSEditTextCell") return CellType::EditText;
  if (name == "PSLinkListCell") return CellType::LinkList;
  if (name == "PSLinkCell") return CellType::Link;
  if (name == "PSButtonCell") return CellType::Button;
  return std::nullopt;
}

bool holdsValue(CellType type) {
  return type == CellType::Switch || type == CellType::Slider || type == CellType::EditText ||
         type == CellType::LinkList;
}

// Accepts a real or an integer, which is widened to a double. Nothing comes back both for an
// absent entry and for one of another type, so a caller that must tell these apart has to look the
// key up again.
std::optional<double> numberIn(const plist::Dictionary& item, std::string_view key) {
  const plist::Value* v = plist::find(item, key);
  if (!v) return std::nullopt;
  if (auto* d = v->get<double>()) return *d;
  if (auto* i = v->get<int64_t>()) return static_cast<double>(*i);
  return std::nullopt;
}

// The pointer leads into `item` itself and is good only while that dictionary lives.
const std::string* textIn(const plist::Dictionary& item, std::string_view key) {
  const plist::Value* v = plist::find(item, key);
  return v ? v->get<std::string>() : nullptr;
}

// A class named by the list that is a page (a view controller), or null.
objc::Class pageClassNamed(std::string_view name) {
  // The lookup happens while the list is being read, so a page class must already be registered by
  // then or its item is left out.
  objc::Class cls = objc::objc_getClass(name);
  objc::Class viewController = objc::objc_getClass("UIViewController");
  return cls && viewController && cls->isSubclassOf(viewController) ? cls : nullptr;
}

}  // namespace

bool sameValue(const id& a, const id& b) {
  if (!a || !b) return !a && !b;
  auto x = objc::cast<fnd::Number>(a), y = objc::cast<fnd::Number>(b);
  // Numbers match only when they hold the same kind: integer 1 and real 1.0 differ, and a number
  // never equals a non-number.
  if (x || y) return x && y && x->value().index() == y->value().index() && x->value() == y->value();
  return a->isEqual(*b);
}

// ---- Specifiers
// ----------------------------------------------------------------------------------------------

id Specifier::propertyForKey(const id& key) const {
  return properties_->objectForKey(key);
}

// A nil value removes the entry. Only the dictionary changes: the slider range, detail class and
// action were worked out when the item was read and do not follow later changes to `min`, `max`,
// `detail` or `action`.
void Specifier::setPropertyForKey(const id& value, const id& key) {
  if (!key) return;
  if (value)
    properties_->entries()[key] = value;
  else
    properties_->entries().erase(key);
}

id Specifier::property(std::string_view key) const {
  return properties_->objectForKey(fnd::string(std::string(key)));
}

std::optional<std::string> Specifier::textProperty(std::string_view key) const {
  return fnd::text(property(key));
}

id Specifier::identifier() const {
  if (id given = property("id")) return given;
  if (id key = property("key")) return key;
  return name();
}

id Specifier::titleForValue(const id& value) const {
  auto values = objc::cast<fnd::Array>(this->values());
  auto titles = objc::cast<fnd::Array>(this->titles());
  if (!values || !titles) return nullptr;
  // Both lengths bound the loop because either array can be replaced later through
  // setPropertyForKey. With values [1, 2] and titles ["Low", "High"], integer 2 gives "High" and
  // real 2.0 gives nil. The first of two equal values wins.
  for (size_t i = 0; i < values->items().size() && i < titles->items().size(); ++i)
    if (sameValue(values->items()[i], value)) return titles->items()[i];
  return nullptr;
}

// Checks what all kinds share, copies the entries, then checks what the kind itself needs. A null
// return at any step discards the half-built specifier, so callers only ever get a complete one.
Ref<Specifier> specifierFromItem(const plist::Value& value, const id& target) {
  auto* item = value.get<plist::Dictionary>();
  if (!item) return nullptr;
  const std::string* cell = textIn(*item, "cell");
  auto type = cell ? cellTypeNamed(*cell) : std::nullopt;
  if (!type) return nullptr;
  // A group may go without a label; any other cell needs one to be seen.
  if (plist::find(*item, "label") && !textIn(*item, "label")) return nullptr;
  // A label that is not text was refused just above, even for a group, so this catches only an
  // absent one. An empty label passes.
  if (*type != CellType::Group && !textIn(*item, "label")) return nullptr;
  if (holdsValue(*type)) {
    const std::string* key = textIn(*item, "key");
    if (!key || key->empty()) return nullptr;
  }

  auto specifier = objc::make<Specifier>();
  specifier->type_ = *type;
  specifier->setTarget(target);
  // Entries with names unknown here are copied too, so `showValue` or `format` can be read later
  // by name. An entry that yields no object is skipped without refusing the item.
  for (const auto& [key, entry] : *item)
    if (id object = fnd::preferences::objectFromValue(entry))
      specifier->properties_->entries()[fnd::string(key)] = object;

  switch (*type) {
    case CellType::Slider: {
      auto min = numberIn(*item, "min"), max = numberIn(*item, "max");
      // An absent bound takes its default, but one that is present and not a number refuses the
      // item.
      if ((plist::find(*item, "min") && !min) || (plist::find(*item, "max") && !max)) return nullptr;
      specifier->minimum_ = min.value_or(0);
      specifier->maximum_ = max.value_or(1);
      // The defaults count here as well: an item giving only `min` 1 gets the range 1 to 1, which
      // is empty, and is refused.
      if (!std::isfinite(specifier->minimum_) || !std::isfinite(specifier->maximum_) ||
          !(specifier->minimum_ < specifier->maximum_))
        return nullptr;
      break;
    }
    case CellType::LinkList: {
      const plist::Value* titles = plist::find(*item, "validTitles");
      const plist::Value* values = plist::find(*item, "validValues");
      auto* t = titles ? titles->get<plist::Array>() : nullptr;
      auto* v = values ? values->get<plist::Array>() : nullptr;
      // Titles and values pair by position, so three titles with two values are refused. Values
      // may be of any type, while titles must be text.
      if (!t || !v || t->empty() || t->size() != v->size()) return nullptr;
      for (const auto& title : *t)
        if (!title.is<std::string>()) return nullptr;
      const std::string* detail = textIn(*item, "detail");
      // The standard page stands in only when `detail` is absent or not text. A text that names no
      // page class refuses the item.
      specifier->detail_ = pageClassNamed(detail ? *detail : "PSListItemsController");
      if (!specifier->detail_) return nullptr;
      break;
    }
    case CellType::Link: {
      const std::string* detail = textIn(*item, "detail");
      specifier->detail_ = detail ? pageClassNamed(*detail) : nullptr;
      if (!specifier->detail_) return nullptr;
      break;
    }
    case CellType::Button: {
      const std::string* action = textIn(*item, "action");
      // A button without an action is kept, with a null selector.
      if (action && !action->empty()) specifier->action_ = objc::sel_registerName(*action);
      break;
    }
    default:
      break;
  }
  return specifier;
}

id loadSpecifierList(const std::filesystem::path& hostFile, const id& target, id* title) {
  auto list = plist::readFile(hostFile);
  auto* root = list ? list->get<plist::Dictionary>() : nullptr;
  const plist::Value* items = root ? plist::find(*root, "items") : nullptr;
  auto* entries = items ? items->get<plist::Array>() : nullptr;
  // An `items` array that is empty, or whose items are all refused, still gives an empty array
  // rather than nil.
  if (!entries) return nullptr;
  std::vector<id> specifiers;
  for (const auto& item : *entries)
    if (auto specifier = specifierFromItem(item, target)) specifiers.push_back(specifier);
  // `*title` is written only when the list has a text title, so otherwise the caller's earlier
  // value stays.
  if (title)
    if (const std::string* text = textIn(*root, "title")) *title = fnd::string(*text);
  return objc::make<fnd::Array>(std::move(specifiers));
}

// ---- Messages
// ------------------------------------------------------------------------------------------------

namespace {

using objc::as;

// The message is declared to return int64_t, so the enum needs this conversion instead of being
// bound directly like the other methods.
int64_t cellTypeOf(id self, objc::SEL) {
  return static_cast<int64_t>(as<Specifier>(self)->cellType());
}

}  // namespace

void registerSpecifierClass() {
  // `properties` hands out the specifier's own mutable dictionary, not a copy, so changes made
  // through it show in later lookups. `target` answers nil once the page is gone.
  objc::ClassBuilder<Specifier>("PSSpecifier", objc::NSObjectClass())
      .method<&Specifier::name>(msg::name)
      .method<&Specifier::identifier>(msg::identifier)
      .method<&Specifier::properties>(msg::properties)
      .method<&Specifier::propertyForKey>(msg::propertyForKey)
      .method<&Specifier::setPropertyForKey>(msg::setProperty_forKey)
      .method<&Specifier::target>(msg::target)
      .method<&Specifier::values>(msg::values)
      .method<&Specifier::titles>(msg::titles)
      .imp(msg::cellType, &cellTypeOf);
}

}  // namespace ps
