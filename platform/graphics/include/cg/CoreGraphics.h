// CoreGraphics as the tweak and the preference bundle call it: colour spaces, bitmap contexts, their
// transform, and images.
//
// References follow the platform's rule: what a Create function returns is owned by the caller, who releases
// it once with the matching Release; nil is accepted everywhere and does nothing. Contexts belong to one
// thread.
#pragma once

#include <cstddef>
#include <cstdint>

#include "cg/CGGeometry.h"
#include "cg/bitmap.h"

using CGColorSpaceRef = cg::ColorSpace*;
using CGContextRef = cg::Context*;
using CGImageRef = cg::Image*;

// The only bitmap layout contexts offer: RGBA, alpha premultiplied and last (R, G, B, A in memory).
inline constexpr uint32_t kCGImageAlphaPremultipliedLast = 1;

CGColorSpaceRef CGColorSpaceCreateDeviceRGB();
void CGColorSpaceRelease(CGColorSpaceRef space);

// A context with pixel memory of its own (`data` must be null). Nil when width or height is zero, or when the
// attributes are not 8 bits per component, 4 × width bytes per row, device RGB and
// kCGImageAlphaPremultipliedLast. The pixels start transparent black; the transform starts as identity.
CGContextRef CGBitmapContextCreate(void* data, size_t width, size_t height, size_t bitsPerComponent,
                                   size_t bytesPerRow, CGColorSpaceRef space, uint32_t bitmapInfo);
void CGContextRelease(CGContextRef context);
void CGContextTranslateCTM(CGContextRef context, CGFloat tx, CGFloat ty);
void CGContextScaleCTM(CGContextRef context, CGFloat sx, CGFloat sy);
// The pixel memory and its layout, for readers of the pixels.
const void* CGBitmapContextGetData(CGContextRef context);
size_t CGBitmapContextGetWidth(CGContextRef context);
size_t CGBitmapContextGetHeight(CGContextRef context);
size_t CGBitmapContextGetBytesPerRow(CGContextRef context);

// An image of the context's current pixels (a copy; later drawing does not change it).
CGImageRef CGBitmapContextCreateImage(CGContextRef context);
void CGImageRelease(CGImageRef image);
size_t CGImageGetWidth(CGImageRef image);
size_t CGImageGetHeight(CGImageRef image);
