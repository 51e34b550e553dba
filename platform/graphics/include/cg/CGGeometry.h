// Geometry in points: CGFloat is double, as on 64-bit devices. Plain values, usable on any thread.
#pragma once

#include "objc/encoding.h"

using CGFloat = double;

struct CGPoint {
  CGFloat x = 0, y = 0;
  // Compares the doubles exactly, so a point holding NaN is unequal even to itself.
  friend bool operator==(const CGPoint&, const CGPoint&) = default;
};
struct CGSize {
  CGFloat width = 0, height = 0;
  friend bool operator==(const CGSize&, const CGSize&) = default;
};
struct CGRect {
  CGPoint origin;
  CGSize size;
  friend bool operator==(const CGRect&, const CGRect&) = default;
};

// Keeps a negative width or height as given: (10, 0, -10, 5) and (0, 0, 10, 5) span the same area
// yet compare unequal.
inline CGRect CGRectMake(CGFloat x, CGFloat y, CGFloat width, CGFloat height) {
  return CGRect{{x, y}, {width, height}};
}
inline CGSize CGSizeMake(CGFloat width, CGFloat height) {
  return CGSize{width, height};
}
inline CGPoint CGPointMake(CGFloat x, CGFloat y) {
  return CGPoint{x, y};
}

template <>
struct objc::Encode<CGPoint> {
  // One d per double field, so a change to the fields must be made here too.
  static std::string value() { return "{CGPoint=dd}"; }
};
template <>
struct objc::Encode<CGSize> {
  static std::string value() { return "{CGSize=dd}"; }
};
template <>
struct objc::Encode<CGRect> {
  // Repeats the point and size encodings in member order; keep all three in step.
  static std::string value() { return "{CGRect={CGPoint=dd}{CGSize=dd}}"; }
};
