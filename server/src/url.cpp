/*
 * Converts URL segments between escaped text and raw bytes and checks that decoded bytes are
 * acceptable text. Decoding accepts any byte value, control bytes included, so callers that need
 * text must run isCleanUtf8 on the result.
 */
#include "url.h"

#include <cstdint>

namespace kavo::serve {
namespace {

int hexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

}  // namespace

std::optional<std::string> percentDecode(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (size_t i = 0; i < text.size(); ++i) {
        if (text[i] != '%') {
            out += text[i];
            continue;
        }
        // Both digits must exist: "%4" is refused, while "%2F" at the very end has i + 2 = 2 < 3
        // and passes.
        if (i + 2 >= text.size()) return std::nullopt;
        const int hi = hexValue(text[i + 1]), lo = hexValue(text[i + 2]);
        if (hi < 0 || lo < 0) return std::nullopt;
        // "%2F" gives 2 * 16 + 15 = 47, a slash. The result is not scanned again, so "%252F"
        // decodes to "%2F". A plus sign stays as it is.
        out += char(hi * 16 + lo);
        i += 2;
    }
    return out;
}

std::string percentEncode(std::string_view bytes) {
    static const char digits[] = "0123456789ABCDEF";
    std::string out;
    for (const char c : bytes) {
        // char may be signed; without the cast a byte above 0x7f would give a negative index into
        // digits.
        const auto u = uint8_t(c);
        if ((u >= 'a' && u <= 'z') || (u >= 'A' && u <= 'Z') || (u >= '0' && u <= '9') ||
            u == '-' || u == '.' || u == '_' || u == '~') {
            out += c;
        } else {
            out += '%';
            out += digits[u >> 4];
            out += digits[u & 15];
        }
    }
    return out;
}

bool isCleanUtf8(std::string_view bytes) {
    size_t i = 0;
    while (i < bytes.size()) {
        const auto c = uint8_t(bytes[i]);
        if (c < 0x20 || c == 0x7f) return false;
        if (c < 0x80) {
            ++i;
            continue;
        }
        int extra = 0;
        uint32_t code = 0;
        if ((c & 0xe0) == 0xc0) {
            extra = 1;
            code = c & 0x1f;
        } else if ((c & 0xf0) == 0xe0) {
            extra = 2;
            code = c & 0x0f;
        } else if ((c & 0xf8) == 0xf0) {
            extra = 3;
            code = c & 0x07;
        } else {
            return false;
        }
        // Refuses a sequence cut off by the end before its bytes are read.
        if (i + extra >= bytes.size()) return false;
        for (int k = 1; k <= extra; ++k) {
            const auto d = uint8_t(bytes[i + k]);
            if ((d & 0xc0) != 0x80) return false;
            // Each continuation byte adds six bits: E2 82 AC gives 2, then 0x82, then 0x20AC.
            code = code << 6 | (d & 0x3f);
        }
        // Overlong forms, surrogates and values past the last code point.
        static const uint32_t least[] = {0, 0x80, 0x800, 0x10000};
        // C0 AF would decode to 0x2F, a slash in two bytes; it is below 0x80 and refused.
        if (code < least[extra] || code > 0x10ffff || (code >= 0xd800 && code <= 0xdfff))
            return false;
        if (code >= 0x80 && code < 0xa0) return false;  // C1 controls
        i += extra + 1;
    }
    return true;
}

}  // namespace kavo::serve
