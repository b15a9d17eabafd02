/*
 * Checks the host's pure helpers with no service running: the control table, conversion of a name
 * to a NUL-terminated UTF-16 string, the escaping and framing of error lines, and, on Windows
 * only, the system-message fallback. Each case calls one function and compares its result exactly.
 */
#include <gtest/gtest.h>

#include <string>

#include "os/system_error.hpp"
#include "service/host.hpp"
#include "service/service_error.hpp"

namespace keso {
namespace {

// Control 1 is the only one that stops and control 4 the only one that answers 0. Every other
// value gets result 120 and no stop, including 0 and values past 255.
TEST(ControlTable, OnlyStopActsAndOnlyInterrogateSucceeds) {
  EXPECT_TRUE(decide_control(1).stop);
  EXPECT_EQ(decide_control(4).stop, false);
  EXPECT_EQ(decide_control(4).result, 0u);
  // pause, continue, shutdown, the other defined controls, preshutdown, user-defined, undefined
  const std::uint32_t refused[] = {2, 3, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 32,
                                   128, 200, 255, 0, 17, 31, 33, 127, 256, 0xFFFFFFFF};
  for (const auto control : refused) {
    EXPECT_FALSE(decide_control(control).stop) << control;
    EXPECT_EQ(decide_control(control).result, 120u) << control;
  }
}

// SERVICE_NAME has 17 characters and gets one terminator, so 18 code units.
TEST(ToWideString, AppendsOneTerminatorAndRefusesInnerNul) {
  const auto name = to_wide_string(SERVICE_NAME);
  ASSERT_TRUE(name);
  EXPECT_EQ(name->size(), 18u);
  EXPECT_EQ(name->back(), u'\0');
  EXPECT_EQ(name->substr(0, 17), u"KESOHelperService");

  // A single trailing NUL counts as the terminator, so nothing more is appended: "ab\0" (3 bytes)
  // gives 3 units. A NUL anywhere else, including a second trailing one, gives nullopt.
  EXPECT_EQ(to_wide_string(std::string_view("ab\0", 3)), std::u16string(u"ab\0", 3));
  EXPECT_EQ(to_wide_string(std::string_view("a\0b", 3)), std::nullopt);
  EXPECT_EQ(to_wide_string(std::string_view("\0\0", 2)), std::nullopt);
  // Four UTF-8 bytes outside the BMP become a surrogate pair plus the terminator, so 3 units.
  EXPECT_EQ(to_wide_string("\xF0\x9F\x98\x80"), std::u16string(u"\xD83D\xDE00\0", 3));
}

TEST(ErrorLine, EscapesTheMessage) {
  struct Case {
    std::string message, rendered;
  };
  const Case cases[] = {
      {"plain text.", "plain text."},
      {"say \"hi\"", "say \\\"hi\\\""},
      {"C:\\dir", "C:\\\\dir"},
      {"two\r\nlines\tend", "two\\r\\nlines\\tend"},
      {std::string("nul\0", 4), "nul\\0"},
      {"bell\x07 del\x7f esc\x1b", "bell\\u{7} del\\u{7f} esc\\u{1b}"},
      {"it's caf\xC3\xA9", "it's caf\xC3\xA9"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(render_os_error(5, c.message), "Os { code: 5, kind: Uncategorized, message: \"" + c.rendered + "\" }");
}

// error_line always starts with "Error: " and ends with a newline. OS errors are wrapped in
// Winapi(...) around render_os_error.
TEST(ErrorLine, RendersBothKinds) {
  EXPECT_EQ(error_line(ServiceError{ServiceError::ArgumentHasNulByte{"service name"}}),
            "Error: ArgumentHasNulByte(\"service name\")\n");
  EXPECT_EQ(error_line(ServiceError::os(1063)),
            "Error: Winapi(" + render_os_error(1063, service_error_message(1063)) + ")\n");
#ifndef _WIN32
  EXPECT_EQ(service_error_message(1063), "The service process could not connect to the service controller.");
#endif
}

#ifdef _WIN32
TEST(SystemMessage, FallsBackWhenTheSystemHasNoText) {
  // The mask only clears bit 28 of the code. The fallback text names the code and ends with ')'.
  const std::string text = os::system_message(0x2FFFFFFF & ~0x10000000u);
  EXPECT_EQ(text.rfind("OS Error " + std::to_string(0x2FFFFFFF & ~0x10000000u) + " (FormatMessageW() returned error ", 0), 0u)
      << text;
  EXPECT_EQ(text.back(), ')');
  // Real system text has its trailing newline and spaces trimmed.
  const std::string known = os::system_message(2);
  EXPECT_FALSE(known.empty());
  EXPECT_NE(known.back(), '\n');
  EXPECT_NE(known.back(), ' ');
}
#endif

}  // namespace
}  // namespace keso
