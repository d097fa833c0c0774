/*
 * Replaces the global operator new and delete for the whole program, so that heap use can be read
 * as numbers. The new forms lead to counted_alloc, directly or through counted_new, and the delete
 * forms lead to counted_free; both work on the same atomic counters. The functions at the end read
 * those counters or restart the peak. Updates are relaxed because the counters order no other
 * memory.
 */
#include "heap_counter.hpp"

#include <malloc.h>

#include <atomic>
#include <cstddef>
#include <cstdlib>
#include <new>

namespace {
// Bytes handed out by operator new and not yet given back (usable sizes).
std::atomic<std::int64_t> g_live_bytes{0};
// The highest value of g_live_bytes since the last reset.
std::atomic<std::int64_t> g_peak_bytes{0};
// Blocks handed out by operator new since the start.
std::atomic<std::int64_t> g_allocations{0};

// Returns null on failure with the counters untouched; the nothrow forms pass that null on, while
// counted_new turns it into an exception.
void* counted_alloc(std::size_t size, std::size_t align) {
  // An align of 0 means no special alignment and goes to malloc. Otherwise the size is rounded up
  // to a multiple of align: 100 bytes at 64 become 128.
  void* p = align <= alignof(std::max_align_t)
                ? std::malloc(size ? size : 1)
                : std::aligned_alloc(align, (size + align - 1) / align * align);
  if (p) {
    g_allocations.fetch_add(1, std::memory_order_relaxed);
    const auto size_used = static_cast<std::int64_t>(malloc_usable_size(p));
    const auto live = g_live_bytes.fetch_add(size_used, std::memory_order_relaxed) + size_used;
    auto peak = g_peak_bytes.load(std::memory_order_relaxed);
    // A failed exchange reloads peak, so the loop ends once this thread stores its value or
    // another has recorded one at least as high.
    while (live > peak && !g_peak_bytes.compare_exchange_weak(peak, live, std::memory_order_relaxed)) {
    }
  }
  return p;
}

void counted_free(void* p) noexcept {
  if (!p) return;
  // The size must be read before the block is freed, and by the same measure as in counted_alloc,
  // so that the two cancel out.
  g_live_bytes.fetch_sub(static_cast<std::int64_t>(malloc_usable_size(p)), std::memory_order_relaxed);
  std::free(p);
}

void* counted_new(std::size_t size, std::size_t align) {
  void* p = counted_alloc(size, align);
  if (!p) throw std::bad_alloc();
  return p;
}
}  // namespace

void* operator new(std::size_t n) {
  return counted_new(n, 0);
}
void* operator new[](std::size_t n) {
  return counted_new(n, 0);
}
void* operator new(std::size_t n, std::align_val_t a) {
  return counted_new(n, static_cast<std::size_t>(a));
}
void* operator new[](std::size_t n, std::align_val_t a) {
  return counted_new(n, static_cast<std::size_t>(a));
}
void* operator new(std::size_t n, const std::nothrow_t&) noexcept {
  return counted_alloc(n, 0);
}
void* operator new[](std::size_t n, const std::nothrow_t&) noexcept {
  return counted_alloc(n, 0);
}
void* operator new(std::size_t n, std::align_val_t a, const std::nothrow_t&) noexcept {
  return counted_alloc(n, static_cast<std::size_t>(a));
}
void* operator new[](std::size_t n, std::align_val_t a, const std::nothrow_t&) noexcept {
  return counted_alloc(n, static_cast<std::size_t>(a));
}
void operator delete(void* p) noexcept {
  counted_free(p);
}
void operator delete[](void* p) noexcept {
  counted_free(p);
}
// The size passed in is ignored, as counted_free asks the allocator.
void operator delete(void* p, std::size_t) noexcept {
  counted_free(p);
}
void operator delete[](void* p, std::size_t) noexcept {
  counted_free(p);
}
void operator delete(void* p, std::align_val_t) noexcept {
  counted_free(p);
}
void operator delete[](void* p, std::align_val_t) noexcept {
  counted_free(p);
}
void operator delete(void* p, std::size_t, std::align_val_t) noexcept {
  counted_free(p);
}
void operator delete[](void* p, std::size_t, std::align_val_t) noexcept {
  counted_free(p);
}
void operator delete(void* p, const std::nothrow_t&) noexcept {
  counted_free(p);
}
void operator delete[](void* p, const std::nothrow_t&) noexcept {
  counted_free(p);
}

namespace corvane::bench {

std::int64_t heap_live_bytes() {
  return g_live_bytes.load(std::memory_order_relaxed);
}

std::int64_t heap_peak_bytes() {
  return g_peak_bytes.load(std::memory_order_relaxed);
}

std::int64_t heap_allocations() {
  return g_allocations.load(std::memory_order_relaxed);
}

// The peak restarts at the live count, not zero: with 1000 bytes live, allocating 300 more gives a
// peak of 1300.
void reset_heap_peak() {
  g_peak_bytes.store(g_live_bytes.load(std::memory_order_relaxed), std::memory_order_relaxed);
}

}  // namespace corvane::bench
