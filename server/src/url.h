// Percent-encoding of URL path segments.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace kavo::serve {

// The bytes a %XX-encoded segment stands for; nullopt for a broken escape.
std::optional<std::string> percentDecode(std::string_view text);

// A segment with every byte but the unreserved ones (letters, digits,
// -._~) escaped, so that a slash becomes %2F.
std::string percentEncode(std::string_view bytes);

// True when the bytes are valid UTF-8 without control characters.
bool isCleanUtf8(std::string_view bytes);

}  // namespace kavo::serve
