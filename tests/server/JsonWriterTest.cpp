// The JSON writer of the state document: strings escaped as RFC 8259 requires and bytes that are
// not UTF-8 replaced, so that any text makes a valid document; commas between the members of
// nested objects and arrays; numbers, and null for a value JSON cannot hold.
#include <gtest/gtest.h>

#include <limits>
#include <string>
#include <string_view>

#include "JsonWriter.h"

namespace {

// Feeds calls to a fresh JsonWriter and compares its whole text with the expected document. The
// string table drives one parameterized test, each row written as a lone string value. The two
// plain tests build nested values instead, where the calls must come in document order: Key before
// each member's value, and an End call for each Begin.
struct StringCase {
  const char* name;
  // A string_view rather than a C string, so that a row can hold a zero byte by giving its length,
  // as the control character row does with 3.
  std::string_view text;
  const char* json;
};

const StringCase StringCases[] = {
    {"Plain", "MJPG", R"("MJPG")"},
    {"Empty", "", R"("")"},
    {"QuotationMarkAndReverseSolidus", R"(a"b\c)", R"("a\"b\\c")"},
    {"ShortEscapes", "\b\f\n\r\t", R"("\b\f\n\r\t")"},
    {"OtherControlCharacters", std::string_view("\x00\x01\x1f", 3), R"("\u0000\u0001\u001f")"},
    {"DeleteAndSolidusAsTheyAre", "\x7f/", "\"\x7f/\""},
    {"Utf8AsItIs", "caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x93\xb7",
     "\"caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x93\xb7\""},
    {"Latin1ByteReplaced", "caf\xe9", R"("caf\ufffd")"},
    {"LoneContinuationByte", "\x80x", R"("\ufffdx")"},
    {"CutSequence", "\xe2\x82", R"("\ufffd\ufffd")"},
    {"OverlongSolidus", "\xc0\xaf", R"("\ufffd\ufffd")"},
    {"OverlongThreeBytes", "\xe0\x80\xaf", R"("\ufffd\ufffd\ufffd")"},
    {"Surrogate", "\xed\xa0\x80", R"("\ufffd\ufffd\ufffd")"},
    {"AboveTheLastCodePoint", "\xf4\x90\x80\x80", R"("\ufffd\ufffd\ufffd\ufffd")"},
};

class JsonString : public testing::TestWithParam<StringCase> {};

TEST_P(JsonString, IsEscaped) {
  JsonWriter json;
  json.String(GetParam().text);
  EXPECT_EQ(json.Text(), GetParam().json);
}

INSTANTIATE_TEST_SUITE_P(Json, JsonString, testing::ValuesIn(StringCases),
                         [](const testing::TestParamInfo<StringCase>& param) {
                           return std::string(param.param.name);
                         });

TEST(JsonWriter, SeparatesTheMembersOfNestedValues) {
  JsonWriter json;
  json.BeginObject();
  json.Key("camera");
  json.Null();
  json.Key("frames");
  json.BeginObject();
  json.Key("captured");
  // The largest 64-bit value, which a detour through double would round to 18446744073709551616.
  json.Number(std::uint64_t{18446744073709551615u});
  json.Key("dropped");
  json.BeginArray();
  json.Number(std::uint64_t{0});
  json.BeginObject();
  json.EndObject();
  json.Bool(true);
  json.EndArray();
  json.EndObject();
  json.Key("fps");
  // The second argument is the number of decimals, so 29.970029 is written as 29.97.
  json.Number(29.970029, 2);
  json.Key("k\"ey");
  json.Bool(false);
  json.EndObject();
  EXPECT_EQ(json.Text(),
            R"({"camera":null,"frames":{"captured":18446744073709551615,"dropped":[0,{},true]},)"
            R"("fps":29.97,"k\"ey":false})");
}

TEST(JsonWriter, NumbersJsonCannotHoldAreNull) {
  JsonWriter json;
  json.BeginArray();
  json.Number(std::numeric_limits<double>::infinity(), 2);
  json.Number(std::numeric_limits<double>::quiet_NaN(), 2);
  json.Number(-0.5, 1);
  json.EndArray();
  EXPECT_EQ(json.Text(), "[null,null,-0.5]");
}

}  // namespace
