// Compiler helpers shared by the codec: forced inlining, non-aliasing
// pointers, code for a chosen instruction set and the 32-bit byte swap, each
// with a plain fallback for compilers that lack the extension.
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

// KAVO_TARGET_BEGIN("isa") ... KAVO_TARGET_END: the functions declared
// between them are compiled for that instruction set as well as the build's
// own, whatever the flags of the file. Standard headers belong before the
// region, so that their inline functions keep the build's instructions and
// the linker can never hand a caller elsewhere a copy it cannot run.
#define KAVO_PRAGMA(text) _Pragma(#text)
#if defined(__clang__)
#define KAVO_TARGET_BEGIN(isa) \
    KAVO_PRAGMA(clang attribute push(__attribute__((target(isa))), apply_to = function))
#define KAVO_TARGET_END KAVO_PRAGMA(clang attribute pop)
#elif defined(__GNUC__)
#define KAVO_TARGET_BEGIN(isa) KAVO_PRAGMA(GCC push_options) KAVO_PRAGMA(GCC target(isa))
#define KAVO_TARGET_END KAVO_PRAGMA(GCC pop_options)
#endif

// Whether this compiler builds the AVX2 kernels (x86-64, and a compiler that
// can switch the instruction set per function).
#if defined(__x86_64__) && defined(KAVO_TARGET_BEGIN)
#define KAVO_HAVE_AVX2 1
#else
#define KAVO_HAVE_AVX2 0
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
