// The C functions over cg::ColorSpace, cg::Context and cg::Image: argument checks, ownership, nil handling.
#include "cg/CoreGraphics.h"

namespace {

// The largest bitmap a context offers: 16384 on a side and 2^28 pixels (1 GiB of memory).
constexpr size_t kMaxSide = 16384;
constexpr size_t kMaxPixels = size_t(1) << 28;

}  // namespace

CGColorSpaceRef CGColorSpaceCreateDeviceRGB() {
  return objc::make<cg::ColorSpace>().leak();
}

void CGColorSpaceRelease(CGColorSpaceRef space) {
  if (space) space->release();
}

CGContextRef CGBitmapContextCreate(void* data, size_t width, size_t height, size_t bitsPerComponent,
                                   size_t bytesPerRow, CGColorSpaceRef space, uint32_t bitmapInfo) {
  // Caller-provided memory is not supported: the context always owns its pixels.
  if (data || width == 0 || height == 0 || width > kMaxSide || height > kMaxSide ||
      width * height > kMaxPixels)
    return nullptr;
  if (bitsPerComponent != 8 || bytesPerRow != 4 * width || !space ||
      bitmapInfo != kCGImageAlphaPremultipliedLast)
    return nullptr;
  return objc::make<cg::Context>(int(width), int(height)).leak();
}

void CGContextRelease(CGContextRef context) {
  if (context) context->release();
}

void CGContextTranslateCTM(CGContextRef context, CGFloat tx, CGFloat ty) {
  if (context) context->translate(tx, ty);
}

void CGContextScaleCTM(CGContextRef context, CGFloat sx, CGFloat sy) {
  if (context) context->scale(sx, sy);
}

// Read-only: the pointer holds until the context changes after an image has been made from it.
const void* CGBitmapContextGetData(CGContextRef context) {
  return context ? context->bitmap().pixels.data() : nullptr;
}

size_t CGBitmapContextGetWidth(CGContextRef context) {
  return context ? size_t(context->bitmap().width) : 0;
}

size_t CGBitmapContextGetHeight(CGContextRef context) {
  return context ? size_t(context->bitmap().height) : 0;
}

size_t CGBitmapContextGetBytesPerRow(CGContextRef context) {
  return context ? context->bitmap().bytesPerRow() : 0;
}

CGImageRef CGBitmapContextCreateImage(CGContextRef context) {
  return context ? context->makeImage().leak() : nullptr;
}

void CGImageRelease(CGImageRef image) {
  if (image) image->release();
}

size_t CGImageGetWidth(CGImageRef image) {
  return image ? size_t(image->width()) : 0;
}

size_t CGImageGetHeight(CGImageRef image) {
  return image ? size_t(image->height()) : 0;
}
