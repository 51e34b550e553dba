// Colours, images, image views, blur effects and effect views, and their messages; hexadecimal colour text.
#include <cctype>
#include <cmath>
#include <optional>
#include <string>

#include "cg/codec.h"
#include "device/paths.h"
#include "foundation/objects.h"
#include "objc/define.h"
#include "render.h"
#include "uikit/UIKit.h"
#include "uikit/animation.h"
#include "uikit/views.h"

namespace ui {

// Connects UIKit messages to the C++ objects behind them. The free functions unwrap the receiver
// and arguments, call or build the C++ object, and answer nil where input is unusable;
// registerPictureClasses binds them to their selectors. An image starts either from ready pixels
// or from JPEG bytes that stay encoded until pixels() is called. Views pass what they are given on
// to their layer, as contents, background or backdrop, and renderLayer later reads it from there.
bool Color::isEqual(const Object& other) const {
  // An object of another type casts to null and so compares unequal.
  auto* c = dynamic_cast<const Color*>(&other);
  return c && c->rgba_ == rgba_;
}

void View::setBackgroundColor(const id& colour) {
  layer_->setBackgroundColor(colour);
}

// Decodes the JPEG on the first call and keeps the result, null included, so a failed decode is
// not tried again. Threads that arrive during the decode wait for it in call_once. The returned
// reference points into this image and must not outlive it.
const Ref<cg::Image>& Image::pixels() const {
  std::call_once(decoded_, [this] { pixels_ = cg::codec::decode(jpeg_); });
  return pixels_;
}

// Asking for the pixels here makes a still encoded JPEG decode in full on the calling thread. The
// image is kept beside the layer's contents because the renderer takes its size in points from it;
// null clears both.
void ImageView::setImage(const Ref<Image>& image) {
  image_ = image;
  layer()->setContents(image ? image->pixels() : nullptr);
}

// The flag tells the layer whether there is a backdrop at all; without an effect, Light merely
// fills the style argument.
void VisualEffectView::setEffect(const Ref<BlurEffect>& effect) {
  effect_ = effect;
  layer()->setBackdrop(effect != nullptr, effect ? effect->style() : BlurStyle::Light);
}

namespace {

// "RGB", "RRGGBB" or "RRGGBBAA", with or without a leading "#"; nothing else.
std::optional<cg::RGBA> parseHexColour(std::string_view text) {
  // Only one "#" is dropped: "##FFF" becomes "#FFF", four characters, and is refused by the length
  // test.
  if (!text.empty() && text.front() == '#') text.remove_prefix(1);
  if (text.size() != 3 && text.size() != 6 && text.size() != 8) return std::nullopt;
  // This must come before digit(), which takes whatever is not a decimal digit for a letter from a
  // to f. The cast matters because isxdigit is undefined for negative char values.
  for (char c : text)
    if (!std::isxdigit(static_cast<unsigned char>(c))) return std::nullopt;
  auto digit = [](char c) {
    return std::isdigit(static_cast<unsigned char>(c)) ? c - '0' : (std::tolower(c) - 'a' + 10);
  };
  // Here i is a character position, not a channel number. A single digit stands for itself
  // doubled, hence 17 = 16 + 1: "8" gives 136, the same as "88", and "F" gives 255. With two
  // digits, "A3" gives 10 * 16 + 3 = 163, or about 0.64.
  auto channel = [&](size_t i, size_t width) {
    int v = width == 1 ? digit(text[i]) * 17 : digit(text[i]) * 16 + digit(text[i + 1]);
    return v / 255.0;
  };
  if (text.size() == 3) return cg::RGBA{channel(0, 1), channel(1, 1), channel(2, 1), 1.0};
  // Six digits mean full opacity; in "FF000080" the last pair gives an alpha of 128 / 255, about
  // 0.5.
  return cg::RGBA{channel(0, 2), channel(2, 2), channel(4, 2), text.size() == 8 ? channel(6, 2) : 1.0};
}

using objc::as;

id colour(cg::RGBA rgba) {
  return objc::make<Color>(rgba);
}
// Brings a component into 0 to 1, so 1.5 becomes 1 and -0.2 becomes 0.
double unit(double v) {
  return std::clamp(v, 0.0, 1.0);
}
id colorWithRGBA(id, objc::SEL, double r, double g, double b, double a) {
  return colour({unit(r), unit(g), unit(b), unit(a)});
}
id colorWithWhite(id, objc::SEL, double w, double a) {
  return colour({unit(w), unit(w), unit(w), unit(a)});
}
id whiteColor(id, objc::SEL) {
  return colour({1, 1, 1, 1});
}
id blackColor(id, objc::SEL) {
  return colour({0, 0, 0, 1});
}
id clearColor(id, objc::SEL) {
  return colour({0, 0, 0, 0});
}
id colourCopy(id self, objc::SEL) {
  return colour(as<Color>(self)->rgba());
}
// Answers nil both for an argument that holds no text and for text the parser refuses, so callers
// can tell a bad string from black.
id colorFromHexString(id, objc::SEL, id text) {
  auto s = fnd::text(text);
  auto rgba = s ? parseHexColour(*s) : std::nullopt;
  return rgba ? colour(*rgba) : id();
}

// The opaque pointer must be a cg::Image, as imageCGImage hands out; the cast is unchecked. The
// const is cast away because Ref here holds a non-const image.
id imageWithCGImageScale(id, objc::SEL, const void* cgImage, double scale, int64_t) {
  if (!cgImage) return nullptr;
  return objc::make<Image>(Ref<cg::Image>(static_cast<cg::Image*>(const_cast<void*>(cgImage))), scale);
}
id imageWithCGImage(id cls, objc::SEL sel, const void* cgImage) {
  return imageWithCGImageScale(cls, sel, cgImage, 1.0, 0);
}
id imageWithData(id, objc::SEL, id data) {
  auto bytes = objc::cast<fnd::Data>(data);
  if (!bytes) return nullptr;
  // A JPEG is checked and summed at 1/8 scale now, and decoded in full only when its pixels are needed.
  const std::vector<uint8_t>& encoded = bytes->bytes();
  // Broken JPEG data yields no sums and so nil at once, before a view ever asks for the pixels.
  if (cg::codec::isJpeg(encoded)) {
    auto sums = cg::codec::sumJpegScaled(encoded, 8);
    // The span only views the bytes, so the data object goes along as their owner: pixels() reads
    // them later.
    return sums ? objc::make<Image>(data, std::span(encoded), *sums, 1.0) : id();
  }
  auto pixels = cg::codec::decode(encoded);
  return pixels ? objc::make<Image>(pixels, 1.0) : id();
}
// Unlike imageWithData, this decodes the file straight away, whatever its format; a path without
// text or a file that cannot be decoded gives nil.
id imageWithContentsOfFile(id, objc::SEL, id path) {
  auto devicePath = fnd::text(path);
  if (!devicePath) return nullptr;
  auto pixels = cg::codec::decodeFile(device::hostPath(*devicePath));
  // A file named "name@2x.png" holds a picture at scale 2, as on the platform.
  double scale = devicePath->find("@3x.") != std::string::npos   ? 3
                 : devicePath->find("@2x.") != std::string::npos ? 2
                                                                 : 1;
  return pixels ? objc::make<Image>(pixels, scale) : id();
}
id applicationIconImage(id, objc::SEL, id bundleIdentifier, int32_t, double scale) {
  auto bundle = fnd::text(bundleIdentifier);
  // Bundle identifiers name a folder: one that could climb out of "/Applications" names no application.
  if (!bundle || bundle->empty() || bundle->find('/') != std::string::npos || bundle->starts_with("."))
    return nullptr;
  // The picture at the scale asked for, else the @2x one.
  const int asked = static_cast<int>(std::lround(scale));
  // Asked for 3, this tries "@3x" and then "@2x"; asked for 2, it tries one file. The image gets
  // the scale of the file found, not the one asked for, so its size in points stays right after a
  // fallback.
  for (int s : {asked, 2}) {
    std::string file = "/Applications/" + *bundle + ".app/AppIcon60x60@" + std::to_string(s) + "x.png";
    if (auto pixels = cg::codec::decodeFile(device::hostPath(file))) return objc::make<Image>(pixels, s);
    if (asked == 2) break;  // the fallback is the file just tried
  }
  return nullptr;
}
CGSize imageSize(id self, objc::SEL) {
  return as<Image>(self)->size();
}
double imageScale(id self, objc::SEL) {
  return as<Image>(self)->scale();
}
// The pointer is borrowed from the image, with no reference added for the caller. The first call
// may decode a JPEG, and the result is null if that failed.
const void* imageCGImage(id self, objc::SEL) {
  return as<Image>(self)->pixels().get();
}
// The copy shares the decoded pixels, so copying a still encoded JPEG decodes it first.
id imageCopy(id self, objc::SEL) {
  return objc::make<Image>(as<Image>(self)->pixels(), as<Image>(self)->scale());
}

// Sizes the view to the picture in points, at the origin; nil or an object that is no image leaves
// an empty frame. The setImage message, by contrast, leaves the frame alone.
id imageViewInitWithImage(id self, objc::SEL, id image) {
  auto* view = as<ImageView>(self);
  auto picture = objc::cast<Image>(image);
  view->setImage(picture);
  view->setFrame(CGRect{{0, 0}, picture ? picture->size() : CGSize{}});
  return self;
}
void imageViewSetImage(id self, objc::SEL, id image) {
  as<ImageView>(self)->setImage(objc::cast<Image>(image));
}
id imageViewImage(id self, objc::SEL) {
  return as<ImageView>(self)->image();
}

// Creates the instance from the class that received the message, so a subclass gets an object of
// its own class.
id effectWithStyle(id cls, objc::SEL, int64_t style) {
  id effect = objc::class_createInstance(static_cast<objc::ClassObject*>(cls.get()));
  as<BlurEffect>(effect)->setStyle(static_cast<BlurStyle>(style));
  return effect;
}
int64_t effectStyle(id self, objc::SEL) {
  return static_cast<int64_t>(as<BlurEffect>(self)->style());
}
// An effect other than a blur casts to null, which leaves the view without a backdrop.
id effectViewInitWithEffect(id self, objc::SEL, id effect) {
  as<VisualEffectView>(self)->setEffect(objc::cast<BlurEffect>(effect));
  return self;
}
id effectViewEffect(id self, objc::SEL) {
  return as<VisualEffectView>(self)->effect();
}

// Draws with the layer as root, so its frame origin is not applied. This form of renderLayer has
// no backdrop filter, so blurs are left out; a null context draws nothing.
void renderInContext(id self, objc::SEL, const void* context) {
  if (context) renderLayer(*as<Layer>(self), *static_cast<cg::Context*>(const_cast<void*>(context)));
}

void animateWithDurationDelay(id, objc::SEL, double duration, double delay, uint64_t options,
                              UIViewAnimations animations, UIViewAnimationCompletion completion) {
  animation::animate(duration, delay, options, animations, std::move(completion));
}
// Takes the same path as the longer message, with no delay, no options and no completion.
void animateWithDuration(id, objc::SEL, double duration, UIViewAnimations animations) {
  animation::animate(duration, 0, 0, animations, nullptr);
}

}  // namespace

// The type given to a ClassBuilder has to match the one its functions unwrap self to. classImp
// binds a message to the class, imp to its instances, and method binds a C++ member function
// directly.
void registerPictureClasses() {
  using objc::ClassBuilder;
  objc::Class root = objc::NSObjectClass();
  ClassBuilder<Color>("UIColor", root)
      .classImp(msg::colorWithRed_green_blue_alpha, &colorWithRGBA)
      .classImp(msg::colorWithWhite_alpha, &colorWithWhite)
      .classImp(msg::whiteColor, &whiteColor)
      .classImp(msg::blackColor, &blackColor)
      .classImp(msg::clearColor, &clearColor)
      .classImp(msg::colorFromHexString, &colorFromHexString)
      .imp(msg::copy, &colourCopy);
  ClassBuilder<Image>("UIImage", root)
      .classImp(msg::imageWithCGImage, &imageWithCGImage)
      .classImp(msg::imageWithCGImage_scale_orientation, &imageWithCGImageScale)
      .classImp(msg::imageWithData, &imageWithData)
      .classImp(msg::imageWithContentsOfFile, &imageWithContentsOfFile)
      .classImp(msg::_applicationIconImageForBundleIdentifier_format_scale, &applicationIconImage)
      .imp(msg::size, &imageSize)
      .imp(msg::scale, &imageScale)
      .imp(msg::CGImage, &imageCGImage)
      .imp(msg::copy, &imageCopy);
  ClassBuilder<ImageView>("UIImageView", UIView)
      .imp(msg::initWithImage, &imageViewInitWithImage)
      .imp(msg::image, &imageViewImage)
      .imp(msg::setImage, &imageViewSetImage)
      .method<&ImageView::contentMode>(msg::contentMode)
      .method<&ImageView::setContentMode>(msg::setContentMode);
  ClassBuilder<BlurEffect>("UIBlurEffect", root)
      .classImp(msg::effectWithStyle, &effectWithStyle)
      .imp(msg::style, &effectStyle);
  ClassBuilder<VisualEffectView>("UIVisualEffectView", UIView)
      .imp(msg::initWithEffect, &effectViewInitWithEffect)
      .imp(msg::effect, &effectViewEffect);

  ClassBuilder<Layer>("CALayer", root)
      .imp(msg::renderInContext, &renderInContext)
      .method<&Layer::opacity>(msg::opacity)
      .method<&Layer::setOpacity>(msg::setOpacity)
      .method<&Layer::frame>(msg::frame)
      .method<&Layer::setFrame>(msg::setFrame)
      .method<&Layer::bounds>(msg::bounds);
  ClassBuilder<View>("UIView", root)
      .method<&View::clipsToBounds>(msg::clipsToBounds)
      .method<&View::setClipsToBounds>(msg::setClipsToBounds)
      .classImp(msg::animateWithDuration_delay_options_animations_completion, &animateWithDurationDelay)
      .classImp(msg::animateWithDuration_animations, &animateWithDuration);
}

}  // namespace ui
