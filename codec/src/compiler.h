// Compiler helpers shared by the codec: forced inlining, non-aliasing
// pointers and the 32-bit byte swap, each with a plain fallback for
// compilers that lack the extension.
#pragma once

#include <cstdint>

// KAVO_HOT: a small routine of a coding loop, always inlined into it.
// KAVO_FLAT: a coding loop that inlines everything it calls, the
// per-position lambdas included.
#if defined(__GNUC__)
#define KAVO_HOT [[gnu::always_inline]] inline
#define KAVO_FLAT [[gnu::flatten]]
#else
#define KAVO_HOT inline
#define KAVO_FLAT
#endif

// A pointer through which no other pointer of the same routine reaches the
// same memory.
#if defined(__GNUC__) || defined(_MSC_VER)
#define KAVO_RESTRICT __restrict
#else
#define KAVO_RESTRICT
#endif

namespace kavo {

constexpr uint32_t byteSwap32(uint32_t w) {
#if defined(__has_builtin)
#if __has_builtin(__builtin_bswap32)
    return __builtin_bswap32(w);
#endif
#endif
    return (w >> 24) | ((w >> 8) & 0xFF00u) | ((w << 8) & 0xFF0000u) | (w << 24);
}

}  // namespace kavo
