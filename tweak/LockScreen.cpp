// The lock-screen replacements of SBDashBoardViewController: the frosted overlay when the view loads, the
// home-screen picture each time the lock screen appears, and the wallpaper picture and fade on (un)locking.
#include <algorithm>
#include <cmath>

#include "Settings.h"
#include "Tweak.h"
#include "cg/CoreGraphics.h"
#include "uikit/UIGraphics.h"

// The width of a bitmap for a view measure in points: truncated toward zero, never negative; 0 (no bitmap)
// for a measure no bitmap can have, infinite or beyond 2^31.
static size_t pixelsFor(CGFloat points) {
  return points > 0 && points < 0x1p31 ? static_cast<size_t>(std::trunc(points)) : 0;
}

void replaced_viewDidLoad(id self, SEL _cmd) {
  orig_viewDidLoad(self, _cmd);

  msg::addObserver_selector_name_object(msg::defaultCenter(NSNotificationCenter), self,
                                        msg::musicvitreo.sel(),
                                        msg::stringWithUTF8String(NSString, kMusicNotification), nil);

  id overlay = msg::initWithImage(msg::alloc(UIImageView), image);
  CGRect frame = msg::frame(msg::view(self));
  msg::setFrame(overlay, CGRectMake(0, 0, frame.size.width, frame.size.height + 15.0));
  msg::setZPosition(msg::layer(overlay), -1.0);

  if (TweakSettings.customColorEnabled) {
    id hex = storedValue(vitreo::setting::blurcolor.key, kPreferencesDomain, NSString);
    if (!hex) hex = msg::stringWithUTF8String(NSString, vitreo::setting::blurcolor.absent);
    msg::setBackgroundColor(overlay, msg::colorFromHexString(UIColor, hex));
  }

  id effect = msg::effectWithStyle(UIBlurEffect, TweakSettings.darkBlurEnabled ? 2 : 1);
  id blurView = msg::initWithEffect(msg::alloc(UIVisualEffectView), effect);
  CGRect screen = msg::bounds(msg::mainScreen(UIScreen));
  msg::setFrame(blurView, CGRectMake(0, 0, 2 * screen.size.width + 200.0, screen.size.height));
  msg::setAutoresizingMask(blurView, 18);
  msg::addSubview(overlay, blurView);
  msg::setAlpha(overlay, TweakSettings.blurAlpha);

  msg::setAutoresizingMask(msg::blur(self), 18);
  msg::setBlur(self, overlay);
  msg::addSubview(msg::view(self), overlay);
}

void replaced_viewWillAppear(id self, SEL _cmd, bool animated) {
  orig_viewWillAppear(self, _cmd, animated);

  if (TweakSettings.musicColorEnabled) {
    msg::removeFromSuperview(msg::myBox(self));
    CGRect screen = msg::bounds(msg::mainScreen(UIScreen));
    id panel = msg::initWithFrame(msg::alloc(UIView),
                                  CGRectMake(0, 0, 2 * screen.size.width + 200.0, screen.size.height));
    msg::setZPosition(msg::layer(panel), -1.0);
    msg::setUserInteractionEnabled(panel, false);
    msg::setMyBox(self, panel);
    msg::postNotificationName_object_userInfo(msg::defaultCenter(NSNotificationCenter),
                                              msg::stringWithUTF8String(NSString, kMusicNotification), nil,
                                              nil);
    msg::addSubview(msg::view(self), panel);
  }

  msg::removeFromSuperview(msg::myImageView(self));
  if (!msg::window(mainWindowRef)) return;  // none captured yet, or not in a window now

  CGRect frame = msg::frame(msg::view(self));
  size_t width = pixelsFor(frame.size.width), height = pixelsFor(frame.size.height);
  CGColorSpaceRef space = CGColorSpaceCreateDeviceRGB();
  CGContextRef context =
      CGBitmapContextCreate(nullptr, width, height, 8, 4 * width, space, kCGImageAlphaPremultipliedLast);
  // A view of zero width or height gives no context: no picture this time, and `image` keeps the last one.
  if (!context) {
    CGColorSpaceRelease(space);
    return;
  }
  CGContextTranslateCTM(context, 0, frame.size.height);
  CGContextScaleCTM(context, 1, -1);
  msg::renderInContext(msg::layer(mainWindowRef), context);
  CGImageRef snapshot = CGBitmapContextCreateImage(context);
  image = msg::imageWithCGImage(UIImage, snapshot);
  CGContextRelease(context);
  CGColorSpaceRelease(space);
  CGImageRelease(snapshot);

  id picture = msg::initWithImage(msg::alloc(UIImageView), image);
  CGRect current = msg::frame(msg::view(self));
  msg::setFrame(picture, CGRectMake(0, 0, current.size.width, current.size.height));
  msg::setZPosition(msg::layer(picture), -2.0);
  msg::setMyImageView(self, picture);
  msg::addSubview(msg::view(self), picture);
}

void replaced_setAuthenticated(id self, SEL _cmd, bool authenticated) {
  orig_setAuthenticated(self, _cmd, authenticated);

  msg::removeFromSuperview(msg::snapshotImageView(self));

  if (authenticated) {
    // The completion removes the pictures this fade faded, not what the properties hold when it ends: a lock
    // within the fade has made fresh pictures that must stay. It holds them weakly, so a picture replaced
    // meanwhile is freed at once however many fades are pending.
    objc::Weak<objc::Object> fadedHome = msg::myImageView(self),
                             fadedWallpaper = msg::snapshotImageView(self);
    msg::animateWithDuration_delay_options_animations_completion(
        UIView, 0.2, 0.0, 0,
        [self] {
          msg::setAlpha(msg::myImageView(self), 0.0);
          msg::setAlpha(msg::snapshotImageView(self), 0.0);
        },
        [fadedHome, fadedWallpaper](bool finished) {
          if (!finished) return;
          msg::removeFromSuperview(fadedHome.lock());
          msg::removeFromSuperview(fadedWallpaper.lock());
        });
    return;
  }

  id wallpaper = test;
  CGRect bounds = msg::bounds(wallpaper);
  // No wallpaper view laid out yet, or an empty one: no context of empty size is opened and no picture added.
  if (bounds.size.width <= 0 || bounds.size.height <= 0) return;
  UIGraphicsBeginImageContextWithOptions(bounds.size, true, 0.0);
  msg::renderInContext(msg::layer(wallpaper), UIGraphicsGetCurrentContext());
  id picture = UIGraphicsGetImageFromCurrentImageContext();
  UIGraphicsEndImageContext();

  id pictureView = msg::initWithImage(msg::alloc(UIImageView), picture);
  msg::setZPosition(msg::layer(pictureView), -3.0);
  msg::setSnapshotImageView(self, pictureView);
  msg::addSubview(msg::view(self), pictureView);
}
