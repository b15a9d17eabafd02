#pragma once
// UTF-8 validation and repair, and UTF-8/UTF-16 conversion for the wide-character system interfaces.
#include <optional>
#include <string>
#include <string_view>

namespace keso {

bool is_valid_utf8(std::string_view bytes);

// Replaces every ill-formed sequence with U+FFFD, one per maximal subpart (the Unicode
// standard's recommended practice), so text in a legacy code page loses no line.
std::string to_valid_utf8(std::string bytes);
// The same, appending the repaired `bytes` to `out`.
void append_valid_utf8(std::string& out, std::string_view bytes);

// Length of the sequence at the very end of `bytes` that is well-formed so far but unfinished
// (0 to 3): bytes still to come may complete it.
std::size_t unfinished_sequence(std::string_view bytes);

// The largest cut point of valid UTF-8 `text` at or below `limit` that splits no character.
std::size_t character_boundary(std::string_view text, std::size_t limit);

// Ill-formed input is converted as if repaired by to_valid_utf8 first.
std::u16string utf8_to_utf16(std::string_view text);

// Appends the UTF-8 form of code point `c` (not a surrogate).
void append_utf8(std::string& out, char32_t c);

// Fails on an unpaired surrogate.
std::optional<std::string> utf16_to_utf8(std::u16string_view text);

}  // namespace keso
