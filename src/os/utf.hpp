#pragma once
// UTF-8 validation and repair, and UTF-8/UTF-16 conversion for the wide-character system interfaces.
#include <optional>
#include <string>
#include <string_view>

namespace keso::os {

bool is_valid_utf8(std::string_view bytes);

// Replaces every ill-formed sequence with U+FFFD, one per maximal subpart (the Unicode
// standard's recommended practice), so text in a legacy code page loses no line.
std::string to_valid_utf8(std::string bytes);

// Ill-formed input is converted as if repaired by to_valid_utf8 first.
std::u16string utf8_to_utf16(std::string_view text);

// Fails on an unpaired surrogate.
std::optional<std::string> utf16_to_utf8(std::u16string_view text);

}  // namespace keso::os
