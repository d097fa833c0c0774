// The heap as this benchmark binary counts it: its replacement of the global
// operator new/delete adds up the usable sizes of the blocks handed out and
// not yet given back, and keeps the highest such sum since the last reset.
#pragma once

#include <cstdint>

namespace corvane::bench {

// Bytes allocated through operator new and not yet freed.
std::int64_t heap_live_bytes();
// The highest live byte count since the last reset_heap_peak().
std::int64_t heap_peak_bytes();
// Blocks handed out through operator new since the program started.
std::int64_t heap_allocations();
// Starts a new peak at the live byte count now.
void reset_heap_peak();

}  // namespace corvane::bench
