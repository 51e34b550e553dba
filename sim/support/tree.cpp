// The view tree as JSON and as text.
#include "tree.h"

#include "foundation/objects.h"
#include "objc/runtime.h"
#include "uikit/controls.h"
#include "uikit/label.h"
#include "values.h"

namespace sim {
namespace {

// Counts the whole subtree under `view`, leaving out `view` itself: two children, one of them with
// a child of its own, give 3. The recursion is not held to kMaxTreeDepth, since it measures what
// node() leaves out.
size_t countBelow(ui::View& view) {
  size_t n = 0;
  for (ui::View* sub : view.subviews()) n += 1 + countBelow(*sub);
  return n;
}

// Builds one view's object and recurses into its subviews. `origin` is the parent's top left
// corner in screen points, and `depth` is 0 for a window. Keys are set in the order in which both
// the dump and the text form show them.
Json node(ui::View& view, CGPoint origin, int depth) {
  objc::id object(&view);
  const CGRect frame = view.frame();
  // A frame is relative to the parent, so origins add up on the way down: a child at (5, 20) in a
  // parent at (10, 100) is written at (15, 120), and passes that on to its own subviews.
  const CGPoint at{origin.x + frame.origin.x, origin.y + frame.origin.y};
  Json out = Json::Object{};
  out.set("class", objc::class_getName(objc::object_getClass(object)));
  out.set("frame", rect(CGRect{at, frame.size}));
  if (auto* window = dynamic_cast<ui::Window*>(&view)) out.set("level", window->windowLevel());
  out.set("z", view.layer()->zPosition());
  out.set("alpha", shortest(view.alpha()));
  out.set("hidden", view.isHidden());
  out.set("interaction", view.isUserInteractionEnabled());
  out.set("background", colourText(view.backgroundColor()));
  auto text = [](const objc::id& string) -> Json {
    auto t = fnd::text(string);
    return t ? Json(*t) : Json();
  };
  // The first matching type decides, so a view gets at most one of these keys. A layer's picture
  // is reported as "contents" only when none of the named types fits.
  if (auto* label = dynamic_cast<ui::Label*>(&view)) {
    out.set("text", text(label->text()));
  } else if (auto* field = dynamic_cast<ui::TextField*>(&view)) {
    out.set("text", text(field->text()));
  } else if (auto* imageView = dynamic_cast<ui::ImageView*>(&view)) {
    const auto& image = imageView->image();
    // An image view without pixels still gets the key, as null, which tells it apart from a view
    // that is no image view.
    out.set("image", image && image->pixels()
                         ? Json(Json::Array{image->size().width, image->size().height, image->scale()})
                         : Json());
  } else if (auto* effect = dynamic_cast<ui::VisualEffectView*>(&view)) {
    out.set("blur", effect->effect() ? Json(static_cast<int>(effect->effect()->style())) : Json());
  } else if (auto* control = dynamic_cast<ui::Switch*>(&view)) {
    out.set("on", control->isOn());
  } else if (auto* slider = dynamic_cast<ui::Slider*>(&view)) {
    out.set("value", shortest(slider->value()));
  } else if (const auto& contents = view.layer()->contents()) {
    out.set("contents", Json::Array{contents->width(), contents->height()});
  }
  Json::Array subviews;
  // A view at depth 100 is still written, but its children are not: "subviews" stays an empty
  // array, and "deeper" counts all its descendants, set only when there are some.
  if (depth >= kMaxTreeDepth) {
    if (size_t n = countBelow(view)) out.set("deeper", static_cast<unsigned long>(n));
  } else {
    // Strong references first: nothing here calls out, but the tree must not change under the walk anyway.
    std::vector<objc::Ref<ui::View>> children;
    for (ui::View* sub : view.subviews()) children.emplace_back(sub);
    for (const auto& sub : children) subviews.push_back(node(*sub, at, depth + 1));
  }
  out.set("subviews", std::move(subviews));
  return out;
}

// A value as the text form shows it: numbers and words as they are, texts quoted, arrays in brackets.
std::string shown(const Json& value) {
  if (const Json::Array* a = value.array()) {
    std::string out = "[";
    for (size_t i = 0; i < a->size(); ++i) out += (i ? " " : "") + shown((*a)[i]);
    return out + "]";
  }
  if (const std::string* s = value.string(); s && s->starts_with('#')) return *s;  // a colour
  return value.dump();
}

// The values a plain view has, left out of its line.
bool plain(const std::string& key, const Json& value) {
  // Json(0) holds a double, like the value node() stored, so the two compare equal.
  if (key == "z") return value == Json(0);
  if (key == "alpha") return value == Json(1);
  if (key == "hidden") return value == Json(false);
  if (key == "interaction") return value == Json(true);
  if (key == "background") return value.isNull();
  return false;
}

// Writes the view's own line before those of its subviews, so the indentation alone shows the
// nesting. Anything but an object is skipped together with what lies below it.
void lines(const Json& view, int depth, std::string& out) {
  const Json::Object* fields = view.object();
  if (!fields) return;
  out.append(size_t(depth) * 2, ' ');
  const Json* name = view.find("class");
  out += name && name->string() ? *name->string() : "?";
  if (const Json* frame = view.find("frame"); frame && frame->array() && frame->array()->size() == 4) {
    const Json::Array& f = *frame->array();
    out += " (" + f[0].dump() + ", " + f[1].dump() + ", " + f[2].dump() + ", " + f[3].dump() + ")";
  }
  // Class and frame are already on the line and subviews get their own lines; the rest follows in
  // the order set.
  for (const auto& [key, value] : *fields)
    if (key != "class" && key != "frame" && key != "subviews" && !plain(key, value))
      out += " " + key + "=" + shown(value);
  out += '\n';
  if (const Json* subviews = view.find("subviews"); subviews && subviews->array())
    for (const Json& sub : *subviews->array()) lines(sub, depth + 1, out);
}

}  // namespace

// Windows start from a zero origin, so their frames count as screen points already. Strong
// references keep each window alive during the walk.
Json viewTree(const ui::Screen& screen) {
  Json::Array windows;
  std::vector<objc::Ref<ui::Window>> shownWindows;
  for (ui::Window* window : screen.windows()) shownWindows.emplace_back(window);
  for (const auto& window : shownWindows) windows.push_back(node(*window, CGPoint{0, 0}, 0));
  return windows;
}

// Anything but an array gives an empty text.
std::string treeText(const Json& tree) {
  std::string out;
  if (const Json::Array* windows = tree.array())
    for (const Json& window : *windows) lines(window, 0, out);
  return out;
}

}  // namespace sim
