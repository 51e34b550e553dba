// Replaces the global allocation functions of the test program to record the largest single request, so a
// test can show that a decoder refused a picture before allocating memory for it.
#include "allocation_probe.h"

#include <atomic>
#include <cstdlib>
#include <new>

namespace codec_test {
namespace {
std::atomic<size_t> largest{0};

void* allocate(size_t size) noexcept {
  size_t seen = largest.load(std::memory_order_relaxed);
  while (size > seen && !largest.compare_exchange_weak(seen, size, std::memory_order_relaxed)) {
  }
  return std::malloc(size ? size : 1);
}
}  // namespace

void resetLargestAllocation() {
  largest.store(0, std::memory_order_relaxed);
}
size_t largestAllocation() {
  return largest.load(std::memory_order_relaxed);
}

}  // namespace codec_test

void* operator new(size_t size) {
  if (void* p = codec_test::allocate(size)) return p;
  throw std::bad_alloc();
}
void* operator new[](size_t size) {
  return ::operator new(size);
}
void* operator new(size_t size, const std::nothrow_t&) noexcept {
  return codec_test::allocate(size);
}
void* operator new[](size_t size, const std::nothrow_t&) noexcept {
  return codec_test::allocate(size);
}
void operator delete(void* p) noexcept {
  std::free(p);
}
void operator delete[](void* p) noexcept {
  std::free(p);
}
void operator delete(void* p, size_t) noexcept {
  std::free(p);
}
void operator delete[](void* p, size_t) noexcept {
  std::free(p);
}
void operator delete(void* p, const std::nothrow_t&) noexcept {
  std::free(p);
}
void operator delete[](void* p, const std::nothrow_t&) noexcept {
  std::free(p);
}
