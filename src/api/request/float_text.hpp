#pragma once
// The shortest text of a number, as a decode error shows a float it found in place of the value
// it wanted.
#include <string>
#include <string_view>

namespace keso {

// The shortest digits that read back as `value`, laid out plainly for decimal exponents up to
// 16 and down to -4 ("1e15" gives "1000000000000000.0", "0.001" stays) and as d.ddde±x beyond
// them ("1e16", "1e-7"). Always holds a decimal point or an exponent; zero is "0.0". Finite
// values only.
std::string shortest_float_text(double value);

}  // namespace keso
