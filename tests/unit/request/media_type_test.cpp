#include "api/request/media_type.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace keso {
namespace {

struct ContentTypeCase {
  std::string value;
  bool accepted;
};

class ContentTypeTest : public testing::TestWithParam<ContentTypeCase> {};

TEST_P(ContentTypeTest, AcceptsOnlyJson) {
  EXPECT_EQ(content_type_accepted(GetParam().value), GetParam().accepted) << '"' << GetParam().value << '"';
}

INSTANTIATE_TEST_SUITE_P(
    Values, ContentTypeTest,
    testing::Values(
        ContentTypeCase{"application/json", true},
        ContentTypeCase{"Application/JSON; charset=UTF-8", true},
        ContentTypeCase{"APPLICATION/Json", true},
        ContentTypeCase{"application/json;", true},
        ContentTypeCase{"application/json;charset=utf-8;", true},
        ContentTypeCase{"application/json+x", true},
        ContentTypeCase{"application/json+json", true},       // the last plus sign marks the suffix
        ContentTypeCase{"application/json+", true},           // an empty suffix
        ContentTypeCase{"application/json; charset=\"utf-8\"", true},
        ContentTypeCase{"application/json; a=\"\"", true},
        ContentTypeCase{"application/json; a=\"x; y=\\\" ; b=c", true},  // no escapes inside quotes
        ContentTypeCase{"application/json;   a=b;c=d", true},
        ContentTypeCase{"application/json; a=\"b\"  ", true},
        ContentTypeCase{"application/json; nonsense=whatever", true},
        ContentTypeCase{"text/json", false},
        ContentTypeCase{"application/vnd.api+json", false},
        ContentTypeCase{"application/x+json", false},
        ContentTypeCase{"application/+json", false},  // a leading plus is part of the subtype
        ContentTypeCase{"application/jsonx", false},
        ContentTypeCase{"*/*", false},
        ContentTypeCase{"application/*", false},
        ContentTypeCase{"", false},
        ContentTypeCase{"application", false},
        ContentTypeCase{"application/", false},
        ContentTypeCase{"/json", false},
        ContentTypeCase{"application/json ; charset=utf-8", false},
        ContentTypeCase{"application/json ", false},
        ContentTypeCase{" application/json", false},
        ContentTypeCase{"application /json", false},
        ContentTypeCase{"application/ json", false},
        ContentTypeCase{"application/json\t", false},
        ContentTypeCase{"application/json; charset", false},
        ContentTypeCase{"application/json; charset=", false},
        ContentTypeCase{"application/json; charset=;", false},
        ContentTypeCase{"application/json; =utf-8", false},
        ContentTypeCase{"application/json; charset =utf-8", false},
        ContentTypeCase{"application/json; charset=utf-8 ", false},
        ContentTypeCase{"application/json; charset=utf 8", false},
        ContentTypeCase{"application/json; q=text/html", false},  // a slash is no token character
        ContentTypeCase{"application/json; charset=\"utf-8", false},
        ContentTypeCase{"application/json; charset=\"a\tb\"", false},  // tabs pass the byte test only
        ContentTypeCase{"application/json; charset=\"a\" b", false},
        ContentTypeCase{"application/json; charset=a\"b\"", false},
        ContentTypeCase{"application/json;; charset=utf-8", false},
        ContentTypeCase{"application/json; ", false},
        ContentTypeCase{"application/json; charset=utf-8; q", false},
        ContentTypeCase{"application/json\x7F", false},
        ContentTypeCase{"application/json; charset=\"\xC3\xA9\"", false},  // bytes above 0x7E
        ContentTypeCase{std::string("application/json\0", 17), false}));

TEST(ContentTypeTest, MissingHeaderMeansJson) { EXPECT_TRUE(content_type_accepted(std::nullopt)); }

struct MediaTypeCase {
  std::string text;
  std::string type;
  std::string subtype;
  std::optional<std::string> suffix;
};

class MediaTypeTest : public testing::TestWithParam<MediaTypeCase> {};

TEST_P(MediaTypeTest, SplitsTypeSubtypeAndSuffix) {
  const auto& c = GetParam();
  const auto media = parse_media_type(c.text);
  ASSERT_TRUE(media) << c.text;
  EXPECT_EQ(media->type, c.type);
  EXPECT_EQ(media->subtype, c.subtype);
  EXPECT_EQ(media->suffix, c.suffix);
}

INSTANTIATE_TEST_SUITE_P(
    Values, MediaTypeTest,
    testing::Values(MediaTypeCase{"*/*", "*", "*", std::nullopt},
                    MediaTypeCase{"Text/Plain; charset=utf-8", "Text", "Plain", std::nullopt},
                    MediaTypeCase{"application/vnd.api+json", "application", "vnd.api", "json"},
                    MediaTypeCase{"a/b+c+d", "a", "b+c", "d"},
                    MediaTypeCase{"a/+b", "a", "+b", std::nullopt},
                    MediaTypeCase{"a/b+", "a", "b", ""}));

}  // namespace
}  // namespace keso
