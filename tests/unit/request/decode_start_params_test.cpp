#include "api/request/decode_start_params.hpp"

#include <gtest/gtest.h>

#include <string>
#include <variant>

namespace keso {
namespace {

std::string display_of(const std::variant<StartParams, JsonDecodeError>& result) {
  if (const auto* error = std::get_if<JsonDecodeError>(&result)) return error->display();
  const auto& params = std::get<StartParams>(result);
  return "decoded path=\"" + params.path + "\" arg=\"" + params.arg + "\"";
}

struct DecodedCase {
  const char* name;
  std::string body;
  std::string path;
  std::string arg;
};

class DecodesTest : public testing::TestWithParam<DecodedCase> {};

TEST_P(DecodesTest, YieldsBothTexts) {
  const auto result = decode_start_params(GetParam().body);
  const auto* params = std::get_if<StartParams>(&result);
  ASSERT_TRUE(params) << display_of(result);
  EXPECT_EQ(params->path, GetParam().path);
  EXPECT_EQ(params->arg, GetParam().arg);
}

INSTANTIATE_TEST_SUITE_P(
    Bodies, DecodesTest,
    testing::Values(
        DecodedCase{"Object", R"({"path":"C:\\tools\\app.exe","arg":"--run"})", R"(C:\tools\app.exe)", "--run"},
        DecodedCase{"ArgFirst", R"({"arg":"b","path":"a"})", "a", "b"},
        DecodedCase{"Array", R"(["a","b"])", "a", "b"},
        DecodedCase{"ArrayWithWhitespace", " [ \"a\" ,\n\"b\" ] ", "a", "b"},
        DecodedCase{"EmptyTexts", R"({"path":"","arg":""})", "", ""},
        DecodedCase{"WhitespaceEverywhere", " \t\r\n{ \"path\" : \"a\" ,\r\n\t\"arg\"\n:\"b\" } \r\n", "a", "b"},
        DecodedCase{"TrailingCrLf", "{\"path\":\"a\",\"arg\":\"b\"}\r\n", "a", "b"},
        DecodedCase{"SkippedNestedMember",
                    R"({"path":"a","arg":"b","opts":{"list":[1,-2.5e3,0,1E+2,null,true,false,[],{}],"m":{"n":"v"}}})",
                    "a", "b"},
        DecodedCase{"SkippedMemberFirst", R"({"x":[[[]],{"y":{}}],"path":"a","arg":"b"})", "a", "b"},
        DecodedCase{"SkippedStringNotUtf8", "{\"path\":\"a\",\"arg\":\"b\",\"opts\":{\"k\":[\"\xFF\xFE\"]}}", "a", "b"},
        DecodedCase{"SkippedNestedNameNotUtf8", "{\"x\":{\"\xC0\xAF\":1},\"path\":\"a\",\"arg\":\"b\"}", "a", "b"},
        DecodedCase{"SkippedNumbersOfAnySize",
                    R"({"big":123456789012345678901234567890e999999999999,"tiny":-1e-999999,"path":"a","arg":"b"})",
                    "a", "b"},
        DecodedCase{"SkippedEscapes", R"({"x":"\"\\\/\b\f\n\r\t\u0041\ud83d\ude00","path":"a","arg":"b"})", "a", "b"},
        DecodedCase{"DuplicateSkippedMembers", R"({"x":1,"x":2,"path":"a","arg":"b"})", "a", "b"},
        DecodedCase{"Escapes", R"({"path":"\"\\\/\b\f\n\r\t","arg":"\u0041\u00e9\u20AC\ud83d\ude00"})",
                    "\"\\/\b\f\n\r\t", "A\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80"},
        DecodedCase{"EscapedNul", R"({"path":"a\u0000b","arg":"b"})", std::string("a\0b", 3), "b"},
        DecodedCase{"EscapedMemberName", R"({"p\u0061th":"a","\u0061rg":"b"})", "a", "b"},
        DecodedCase{"RawUtf8", "{\"path\":\"C:\\\\\xD0\x9F\xD1\x80\\\\\xC3\xA9.exe\",\"arg\":\"\xF0\x9F\x98\x80\"}",
                    "C:\\\xD0\x9F\xD1\x80\\\xC3\xA9.exe", "\xF0\x9F\x98\x80"},
        DecodedCase{"DelIsNoControl", "{\"path\":\"\x7F\",\"arg\":\"b\"}", "\x7F", "b"}),
    [](const auto& info) { return std::string(info.param.name); });

struct FailureCase {
  const char* name;
  std::string body;
  std::string display;
};

class FailsTest : public testing::TestWithParam<FailureCase> {};

TEST_P(FailsTest, ReportsMessageAndPosition) {
  EXPECT_EQ(display_of(decode_start_params(GetParam().body)), GetParam().display);
}

// Bodies that stop while something is still open.
INSTANTIATE_TEST_SUITE_P(
    EndOfBody, FailsTest,
    testing::Values(
        FailureCase{"Empty", "", "EOF while parsing a value at line 1 column 0"},
        FailureCase{"Spaces", "   ", "EOF while parsing a value at line 1 column 3"},
        FailureCase{"OnlyLines", "\n\n", "EOF while parsing a value at line 3 column 0"},
        FailureCase{"AfterBrace", "{", "EOF while parsing an object at line 1 column 1"},
        FailureCase{"AfterName", R"({"path")", "EOF while parsing an object at line 1 column 7"},
        FailureCase{"AfterColon", R"({"path":)", "EOF while parsing a value at line 1 column 8"},
        FailureCase{"AfterValue", R"({"path":"a")", "EOF while parsing an object at line 1 column 11"},
        FailureCase{"AfterComma", R"({"path":"a",)", "EOF while parsing a value at line 1 column 12"},
        FailureCase{"InString", R"({"path":"a)", "EOF while parsing a string at line 1 column 10"},
        FailureCase{"InEscape", R"({"path":"a\)", "EOF while parsing a string at line 1 column 11"},
        FailureCase{"InHexEscape", R"({"path":"\u12)", "EOF while parsing a string at line 1 column 13"},
        FailureCase{"ShortHexEscapeBeforeEnd", R"({"path":"\uZ")", "EOF while parsing a string at line 1 column 13"},
        FailureCase{"AfterHighSurrogate", R"({"path":"\uD800)", "EOF while parsing a string at line 1 column 15"},
        FailureCase{"AfterHighSurrogateBackslash", R"({"path":"\uD800\)",
                    "EOF while parsing a string at line 1 column 16"},
        FailureCase{"InLowSurrogate", R"({"path":"\uD800\uDC)", "EOF while parsing a string at line 1 column 19"},
        FailureCase{"InLiteral", "nul", "EOF while parsing a value at line 1 column 3"},
        FailureCase{"InPathLiteral", R"({"path":tr)", "EOF while parsing a value at line 1 column 10"},
        FailureCase{"AfterMinus", "-", "EOF while parsing a value at line 1 column 1"},
        FailureCase{"AfterPoint", "1.", "EOF while parsing a value at line 1 column 2"},
        FailureCase{"AfterExponent", "1e", "EOF while parsing a value at line 1 column 2"},
        FailureCase{"AfterExponentSign", R"({"path":1E-)", "EOF while parsing a value at line 1 column 11"},
        FailureCase{"MultiByteLastLine", "{\"path\":\"a\",\n\"arg\":\"\xC3\xA9", "EOF while parsing a string at line 2 column 9"},
        FailureCase{"ArrayAfterBracket", "[", "EOF while parsing a list at line 1 column 1"},
        FailureCase{"ArrayAfterFirst", R"(["a")", "EOF while parsing a list at line 1 column 4"},
        FailureCase{"ArrayAfterComma", R"(["a",)", "EOF while parsing a value at line 1 column 5"},
        FailureCase{"ArrayAfterSecond", R"(["a","b")", "EOF while parsing a list at line 1 column 8"},
        FailureCase{"SkippedAfterBracket", R"({"x":[)", "EOF while parsing a list at line 1 column 6"},
        FailureCase{"SkippedAfterElement", R"({"x":[1)", "EOF while parsing a list at line 1 column 7"},
        FailureCase{"SkippedAfterListComma", R"({"x":[1,)", "EOF while parsing a value at line 1 column 8"},
        FailureCase{"SkippedAfterBrace", R"({"x":{)", "EOF while parsing an object at line 1 column 6"},
        FailureCase{"SkippedAfterName", R"({"x":{"a")", "EOF while parsing an object at line 1 column 9"},
        FailureCase{"SkippedAfterColon", R"({"x":{"a":)", "EOF while parsing a value at line 1 column 10"},
        FailureCase{"SkippedAfterValue", R"({"x":{"a":1)", "EOF while parsing an object at line 1 column 11"},
        FailureCase{"SkippedAfterObjectComma", R"({"x":{"a":1,)", "EOF while parsing an object at line 1 column 12"},
        FailureCase{"SkippedInLiteral", R"({"x":fals)", "EOF while parsing a value at line 1 column 9"},
        FailureCase{"SkippedInString", R"({"x":"\u00)", "EOF while parsing a string at line 1 column 10"},
        FailureCase{"AfterSkippedValue", R"({"x":[])", "EOF while parsing an object at line 1 column 7"}),
    [](const auto& info) { return std::string(info.param.name); });

// Bodies that are not JSON.
INSTANTIATE_TEST_SUITE_P(
    Syntax, FailsTest,
    testing::Values(
        FailureCase{"ByteOrderMark", "\xEF\xBB\xBF{\"path\":\"a\",\"arg\":\"b\"}", "expected value at line 1 column 1"},
        FailureCase{"NoValue", "}", "expected value at line 1 column 1"},
        FailureCase{"PathNoValue", R"({"path":})", "expected value at line 1 column 9"},
        FailureCase{"ArrayLeadingComma", "[,]", "expected value at line 1 column 2"},
        FailureCase{"SkippedNoValue", R"({"x":])", "expected value at line 1 column 6"},
        FailureCase{"SkippedListTrailingComma", R"({"x":[1,])", "expected value at line 1 column 9"},
        FailureCase{"MissingColon", R"({"path" "a"})", "expected `:` at line 1 column 9"},
        FailureCase{"SkippedMissingColon", R"({"x":{"a"}})", "expected `:` at line 1 column 10"},
        FailureCase{"UnquotedName", R"({path:"a"})", "key must be a string at line 1 column 2"},
        FailureCase{"LeadingComma", "{,}", "key must be a string at line 1 column 2"},
        FailureCase{"NumberName", R"({"path":"a",1:2})", "key must be a string at line 1 column 13"},
        FailureCase{"SkippedNumberName", R"({"x":{1:2}})", "key must be a string at line 1 column 7"},
        FailureCase{"SkippedObjectTrailingComma", R"({"x":{"a":1,}})", "key must be a string at line 1 column 13"},
        FailureCase{"MissingComma", R"({"path":"a" "arg":"b"})", "expected `,` or `}` at line 1 column 13"},
        FailureCase{"SkippedObjectBadEnd", R"({"x":{"a":1]})", "expected `,` or `}` at line 1 column 12"},
        FailureCase{"SkippedListBadEnd", R"({"x":[1}})", "expected `,` or `]` at line 1 column 8"},
        FailureCase{"ArrayMissingComma", R"(["a" "b"])", "expected `,` or `]` at line 1 column 6"},
        FailureCase{"ObjectTrailingComma", R"({"path":"a",})", "trailing comma at line 1 column 13"},
        FailureCase{"ObjectTrailingCommaSpaced", "{\"path\":\"a\" , \n}", "trailing comma at line 2 column 1"},
        FailureCase{"ArrayTrailingComma", R"(["a","b",])", "trailing comma at line 1 column 10"},
        FailureCase{"ArrayTrailingCommaSpaced", R"(["a","b" ,  ])", "trailing comma at line 1 column 13"},
        FailureCase{"ArrayCommaAfterFirst", R"(["a",])", "trailing comma at line 1 column 6"},
        FailureCase{"ArrayThreeElements", R"(["a","b","c"])", "trailing characters at line 1 column 10"},
        FailureCase{"ArrayCommaAtEnd", R"(["a","b",)", "trailing characters at line 1 column 9"},
        FailureCase{"ArrayWrongClose", R"(["a","b"})", "trailing characters at line 1 column 9"},
        FailureCase{"AfterObject", R"({"path":"a","arg":"b"} x)", "trailing characters at line 1 column 24"},
        FailureCase{"AfterArray", "[\"a\",\"b\"]\n\n]", "trailing characters at line 3 column 1"},
        FailureCase{"BadLiteral", "nulx", "expected ident at line 1 column 4"},
        FailureCase{"BadArgLiteral", R"({"path":"a","arg":tru})", "expected ident at line 1 column 22"},
        FailureCase{"SkippedBadLiteral", R"({"x":trUe})", "expected ident at line 1 column 8"},
        FailureCase{"ControlCharacter", "{\"path\":\"\x01\",\"arg\":\"b\"}",
                    "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 10"},
        FailureCase{"RawLineFeedInString", "{\"path\":\"a\nb\"}",
                    "control character (\\u0000-\\u001F) found while parsing a string at line 2 column 0"},
        FailureCase{"SkippedControlCharacter", "{\"x\":[\"\x1F\"]}",
                    "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 8"},
        FailureCase{"ControlBeforeBadUtf8", "{\"path\":\"\xFF\x01\"}",
                    "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 11"},
        FailureCase{"InvalidEscape", R"({"path":"\x"})", "invalid escape at line 1 column 11"},
        FailureCase{"SkippedInvalidEscape", R"({"x":"\'"})", "invalid escape at line 1 column 8"},
        FailureCase{"ShortHexEscape", R"({"path":"\u12"})", "invalid escape at line 1 column 15"},
        FailureCase{"NonHexEscape", R"({"path":"\u12G4"})", "invalid escape at line 1 column 15"},
        FailureCase{"NonHexLowSurrogate", R"({"path":"\uD800\uDCX0"})", "invalid escape at line 1 column 21"},
        FailureCase{"LoneLowSurrogate", R"({"path":"\uDC00"})", "lone leading surrogate in hex escape at line 1 column 15"},
        FailureCase{"HighThenHigh", R"({"path":"\uD800\uDBFF"})", "lone leading surrogate in hex escape at line 1 column 21"},
        FailureCase{"HighThenBmp", R"({"path":"\uD800\u0041"})", "lone leading surrogate in hex escape at line 1 column 21"},
        FailureCase{"SkippedLoneLowSurrogate", R"({"x":"\uDFFF"})", "lone leading surrogate in hex escape at line 1 column 12"},
        FailureCase{"HighThenQuote", R"({"path":"\uD800"})", "unexpected end of hex escape at line 1 column 16"},
        FailureCase{"HighThenOtherEscape", R"({"path":"\uD800\n"})", "unexpected end of hex escape at line 1 column 17"},
        FailureCase{"SkippedHighThenText", R"({"x":"\uDBFFab"})", "unexpected end of hex escape at line 1 column 13"},
        FailureCase{"PathNotUtf8", "{\"path\":\"\xFF\",\"arg\":\"b\"}", "invalid unicode code point at line 1 column 11"},
        FailureCase{"ArgEncodedSurrogate", "{\"path\":\"a\",\"arg\":\"x\xED\xA0\x80y\"}",
                    "invalid unicode code point at line 1 column 25"},
        FailureCase{"ArgOverlong", "{\"path\":\"a\",\"arg\":\"\xC0\xAF\"}", "invalid unicode code point at line 1 column 22"},
        FailureCase{"ArrayElementNotUtf8", "[\"\xE2\x82\"]", "invalid unicode code point at line 1 column 5"},
        FailureCase{"NameNotUtf8", "{\"\xFF\":1}", "invalid unicode code point at line 1 column 4"},
        FailureCase{"TopLevelStringNotUtf8", "\"\xF5\x80\x80\x80\"", "invalid unicode code point at line 1 column 6"},
        FailureCase{"LeadingZero", "01", "invalid number at line 1 column 2"},
        FailureCase{"MinusLetter", "-x", "invalid number at line 1 column 2"},
        FailureCase{"MinusPoint", "-.5", "invalid number at line 1 column 2"},
        FailureCase{"PointLetter", "1.x", "invalid number at line 1 column 3"},
        FailureCase{"ExponentLetter", "1ex", "invalid number at line 1 column 3"},
        FailureCase{"ExponentSignLetter", "1e+x", "invalid number at line 1 column 4"},
        FailureCase{"PathMinusBrace", R"({"path":-})", "invalid number at line 1 column 10"},
        FailureCase{"PathLeadingZero", R"({"path":00})", "invalid number at line 1 column 10"},
        FailureCase{"SkippedMinusAtEnd", R"({"x":-)", "invalid number at line 1 column 6"},
        FailureCase{"SkippedPointAtEnd", R"({"x":1.)", "invalid number at line 1 column 7"},
        FailureCase{"SkippedExponentAtEnd", R"({"x":1e)", "invalid number at line 1 column 7"},
        FailureCase{"SkippedExponentSignAtEnd", R"({"x":1e-)", "invalid number at line 1 column 8"},
        FailureCase{"SkippedPointBrace", R"({"x":1.})", "invalid number at line 1 column 8"},
        FailureCase{"SkippedExponentBrace", R"({"x":1e})", "invalid number at line 1 column 8"},
        FailureCase{"SkippedLeadingZero", R"({"x":01})", "invalid number at line 1 column 7"},
        FailureCase{"SkippedMinusLetter", R"({"x":-a})", "invalid number at line 1 column 7"},
        FailureCase{"OutOfRange", "1e309", "number out of range at line 1 column 5"},
        FailureCase{"NegativeOutOfRange", "-1.8e308", "number out of range at line 1 column 8"},
        FailureCase{"PathOutOfRange", R"({"path":1e400,"arg":"b"})", "number out of range at line 1 column 13"},
        FailureCase{"HugeExponentOutOfRange", R"([99e99999999999999999999])", "number out of range at line 1 column 24"},
        FailureCase{"FirstFaultWins", R"({"path":"\q","arg":)", "invalid escape at line 1 column 11"}),
    [](const auto& info) { return std::string(info.param.name); });

// Well-formed JSON that is no StartParams.
INSTANTIATE_TEST_SUITE_P(
    Shape, FailsTest,
    testing::Values(
        FailureCase{"OnlyPath", R"({"path":"a"})", "missing field `arg` at line 1 column 12"},
        FailureCase{"OnlyArg", R"({"arg":"b"})", "missing field `path` at line 1 column 11"},
        FailureCase{"EmptyObject", "{}", "missing field `path` at line 1 column 2"},
        FailureCase{"EmptyObjectSpaced", "{ \n }", "missing field `path` at line 2 column 2"},
        FailureCase{"CapitalPath", R"({"Path":"a","arg":"b"})", "missing field `path` at line 1 column 22"},
        FailureCase{"OnlySkipped", R"({"x":{"path":"a","arg":"b"}})", "missing field `path` at line 1 column 28"},
        FailureCase{"DuplicatePath", R"({"path":"a","path":"b","arg":"c"})", "duplicate field `path` at line 1 column 18"},
        FailureCase{"DuplicateArg", R"({"arg":"a","arg":"b"})", "duplicate field `arg` at line 1 column 16"},
        FailureCase{"DuplicateBeforeColon", "{\"path\":\"a\",\"path\" \n :\"b\"}",
                    "duplicate field `path` at line 2 column 1"},
        FailureCase{"DuplicateBeforeBadValue", R"({"arg":"a","path":"b","arg":1})", "duplicate field `arg` at line 1 column 27"},
        FailureCase{"EmptyArray", "[]", "invalid length 0, expected struct StartParams with 2 elements at line 1 column 2"},
        FailureCase{"EmptyArraySpaced", "[ ]x", "invalid length 0, expected struct StartParams with 2 elements at line 1 column 3"},
        FailureCase{"OneElement", R"(["a"])", "invalid length 1, expected struct StartParams with 2 elements at line 1 column 5"},
        FailureCase{"Null", "null", "invalid type: null, expected struct StartParams at line 1 column 4"},
        FailureCase{"NullThenJunk", "nullx", "invalid type: null, expected struct StartParams at line 1 column 4"},
        FailureCase{"True", " true", "invalid type: boolean `true`, expected struct StartParams at line 1 column 5"},
        FailureCase{"False", "false", "invalid type: boolean `false`, expected struct StartParams at line 1 column 5"},
        FailureCase{"Integer", "42", "invalid type: integer `42`, expected struct StartParams at line 1 column 2"},
        FailureCase{"Float", "1.5", "invalid type: floating point `1.5`, expected struct StartParams at line 1 column 3"},
        FailureCase{"String", R"("abc")", "invalid type: string \"abc\", expected struct StartParams at line 1 column 5"},
        FailureCase{"StringEscapedForDisplay", R"("a\"b\\c\n\t\r\u0000\u0007\u007f'é\u0085")",
                    "invalid type: string \"a\\\"b\\\\c\\n\\t\\r\\0\\u{7}\\u{7f}'é\\u{85}\", expected struct StartParams "
                    "at line 1 column 42"},
        FailureCase{"PathInteger", R"({"path":1,"arg":"x"})", "invalid type: integer `1`, expected a string at line 1 column 9"},
        FailureCase{"PathNegativeInteger", R"({"path":-7})", "invalid type: integer `-7`, expected a string at line 1 column 10"},
        FailureCase{"PathBoolean", R"({"path":false})", "invalid type: boolean `false`, expected a string at line 1 column 13"},
        FailureCase{"ArgNull", R"({"path":"a","arg":null})", "invalid type: null, expected a string at line 1 column 22"},
        FailureCase{"ArgArray", R"({"path":"a","arg":["x"]})", "invalid type: sequence, expected a string at line 1 column 18"},
        FailureCase{"ArgObjectSpaced", R"({"path":"a","arg": {}})", "invalid type: map, expected a string at line 1 column 19"},
        FailureCase{"ArrayNumber", R"([1,"b"])", "invalid type: integer `1`, expected a string at line 1 column 2"},
        FailureCase{"ArraySecondObject", R"(["a",{}])", "invalid type: map, expected a string at line 1 column 5"},
        FailureCase{"ThirdLine", "{\n\"path\": 5\n}", "invalid type: integer `5`, expected a string at line 2 column 9"},
        FailureCase{"CarriageReturnsCount", "{\r\n\"path\":\"a\",\r\n\"arg\":1}",
                    "invalid type: integer `1`, expected a string at line 3 column 7"}),
    [](const auto& info) { return std::string(info.param.name); });

// How a number found in place of the record or a string is named.
INSTANTIATE_TEST_SUITE_P(
    FoundNumber, FailsTest,
    testing::Values(
        FailureCase{"Zero", "0", "invalid type: integer `0`, expected struct StartParams at line 1 column 1"},
        FailureCase{"U64Max", "18446744073709551615",
                    "invalid type: integer `18446744073709551615`, expected struct StartParams at line 1 column 20"},
        FailureCase{"AboveU64", "18446744073709551616",
                    "invalid type: floating point `1.8446744073709552e19`, expected struct StartParams at line 1 column 20"},
        FailureCase{"I64Min", "-9223372036854775808",
                    "invalid type: integer `-9223372036854775808`, expected struct StartParams at line 1 column 20"},
        FailureCase{"BelowI64", "-9223372036854775809",
                    "invalid type: floating point `-9.223372036854776e18`, expected struct StartParams at line 1 column 20"},
        FailureCase{"NegativeZero", "-0", "invalid type: floating point `-0.0`, expected struct StartParams at line 1 column 2"},
        FailureCase{"ZeroFraction", "0.0", "invalid type: floating point `0.0`, expected struct StartParams at line 1 column 3"},
        FailureCase{"IntegralFloat", "1.0", "invalid type: floating point `1.0`, expected struct StartParams at line 1 column 3"},
        FailureCase{"Exponent", "1E2", "invalid type: floating point `100.0`, expected struct StartParams at line 1 column 3"},
        FailureCase{"E15", "1e15", "invalid type: floating point `1000000000000000.0`, expected struct StartParams at line 1 column 4"},
        FailureCase{"E16", "1e16", "invalid type: floating point `1e16`, expected struct StartParams at line 1 column 4"},
        FailureCase{"Milli", "0.001", "invalid type: floating point `0.001`, expected struct StartParams at line 1 column 5"},
        FailureCase{"TenMicro", "1e-5", "invalid type: floating point `0.00001`, expected struct StartParams at line 1 column 4"},
        FailureCase{"Micro", "1e-6", "invalid type: floating point `1e-6`, expected struct StartParams at line 1 column 4"},
        FailureCase{"E7Negative", "-1e-7", "invalid type: floating point `-1e-7`, expected struct StartParams at line 1 column 5"},
        FailureCase{"Fraction", "-123.456e-2",
                    "invalid type: floating point `-1.23456`, expected struct StartParams at line 1 column 11"},
        FailureCase{"SixteenDigits", "1234567890123456.7",
                    "invalid type: floating point `1234567890123456.8`, expected struct StartParams at line 1 column 18"},
        FailureCase{"ShortestDigits", "0.30000000000000004441",
                    "invalid type: floating point `0.30000000000000004`, expected struct StartParams at line 1 column 22"},
        FailureCase{"Mantissa", "2.5e-20", "invalid type: floating point `2.5e-20`, expected struct StartParams at line 1 column 7"},
        FailureCase{"Largest", "1.7976931348623157e308",
                    "invalid type: floating point `1.7976931348623157e308`, expected struct StartParams at line 1 column 22"},
        FailureCase{"RoundsToLargest", "1.7976931348623158e308",
                    "invalid type: floating point `1.7976931348623157e308`, expected struct StartParams at line 1 column 22"},
        FailureCase{"Subnormal", "4.9e-324", "invalid type: floating point `5e-324`, expected struct StartParams at line 1 column 8"},
        FailureCase{"Underflow", "1e-400", "invalid type: floating point `0.0`, expected struct StartParams at line 1 column 6"},
        FailureCase{"NegativeUnderflow", "-1e-400",
                    "invalid type: floating point `-0.0`, expected struct StartParams at line 1 column 7"},
        FailureCase{"ZeroHugeExponent", "0e99999999999999999999",
                    "invalid type: floating point `0.0`, expected struct StartParams at line 1 column 22"},
        FailureCase{"PathLargeInteger", R"({"path":100000000000000000000})",
                    "invalid type: floating point `1e20`, expected a string at line 1 column 29"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(JsonDecodeErrorTest, DisplaysMessageLineAndColumn) {
  EXPECT_EQ((JsonDecodeError{"expected value", 3, 0}.display()), "expected value at line 3 column 0");
}

// Skipped members nest on the heap: a depth that would exhaust any thread's stack decodes.
TEST(DecodeDepthTest, DeeplyNestedSkippedMemberDecodes) {
  constexpr std::size_t depth = 1'000'000;
  const std::string lists = std::string(depth, '[') + std::string(depth, ']');
  std::string objects;
  for (std::size_t i = 0; i < depth; ++i) objects += "{\"k\":";
  objects += "1" + std::string(depth, '}');
  for (const std::string& member : {lists, objects}) {
    const auto result = decode_start_params("{\"path\":\"a\",\"x\":" + member + ",\"arg\":\"b\"}");
    const auto* params = std::get_if<StartParams>(&result);
    ASSERT_TRUE(params) << display_of(result);
    EXPECT_EQ(params->path, "a");
    EXPECT_EQ(params->arg, "b");
  }
}

TEST(DecodeDepthTest, DeeplyNestedSkippedMemberReportsItsEnd) {
  constexpr std::size_t depth = 1'000'000;
  EXPECT_EQ(display_of(decode_start_params("{\"x\":" + std::string(depth, '['))),
            "EOF while parsing a list at line 1 column " + std::to_string(depth + 5));
  EXPECT_EQ(display_of(decode_start_params("{\"x\":" + std::string(depth, '[') + "}")),
            "expected value at line 1 column " + std::to_string(depth + 6));
}

// Strings are scanned several bytes at a time; a quote, backslash or control byte must be
// found whatever its offset in such a block.
TEST(DecodeStringTest, StopsAtEveryOffset) {
  for (std::size_t k = 0; k < 24; ++k) {
    SCOPED_TRACE(k);
    const std::string run(k, 'a');
    EXPECT_EQ(display_of(decode_start_params("{\"path\":\"" + run + "\x1F\"}")),
              "control character (\\u0000-\\u001F) found while parsing a string at line 1 column " +
                  std::to_string(10 + k));
    const auto result = decode_start_params("[\"" + run + "\\\"" + run + "\",\"" + run + "\"]");
    ASSERT_TRUE(std::holds_alternative<StartParams>(result)) << display_of(result);
    EXPECT_EQ(std::get<StartParams>(result).path, run + "\"" + run);
    EXPECT_EQ(std::get<StartParams>(result).arg, run);
  }
}

TEST(DecodeSizeTest, LongNumbersAndStrings) {
  const std::string digits(100'000, '7');
  const std::string long_text(1 << 20, 'x');

  const auto skipped = decode_start_params("{\"n\":-" + digits + "." + digits + "e-" + digits +
                                           ",\"path\":\"" + long_text + "\",\"arg\":\"b\"}");
  ASSERT_TRUE(std::holds_alternative<StartParams>(skipped)) << display_of(skipped);
  EXPECT_EQ(std::get<StartParams>(skipped).path, long_text);

  // Where a string is due, the number is read to its end before it is found too large.
  EXPECT_EQ(display_of(decode_start_params("{\"path\":" + digits + ",\"arg\":\"b\"}")),
            "number out of range at line 1 column " + std::to_string(digits.size() + 8));
  EXPECT_EQ(display_of(decode_start_params("[0." + std::string(400, '0') + "1]")),
            "invalid type: floating point `0.0`, expected a string at line 1 column 404");
  EXPECT_EQ(display_of(decode_start_params("0." + digits)),
            "invalid type: floating point `0.7777777777777778`, expected struct StartParams at line 1 column " +
                std::to_string(digits.size() + 2));
}

}  // namespace
}  // namespace keso
