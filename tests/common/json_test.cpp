#include "common/json.hpp"

#include <gtest/gtest.h>

namespace qz::json {
namespace {

struct Sample {
    std::string aet;
    std::optional<std::uint16_t> port;
};

}  // namespace

template <>
struct RecordTraits<Sample> {
    static constexpr std::string_view name = "Sample";
    static constexpr auto fields = std::tuple{field("aet", &Sample::aet), field("port", &Sample::port)};
};

namespace {

template <class T>
std::string decode_error(const char* text) {
    auto decoded = decode<T>(Json::parse(text));
    EXPECT_FALSE(decoded) << text;
    return decoded ? std::string() : decoded.error();
}

TEST(JsonDecode, WrongValuesAreNamedTheWayTheDecoderNamesThem) {
    EXPECT_EQ(decode_error<std::uint32_t>(R"("30")"), R"(invalid type: string "30", expected u32)");
    EXPECT_EQ(decode_error<std::uint32_t>("-1"), "invalid value: integer `-1`, expected u32");
    EXPECT_EQ(decode_error<std::uint32_t>("4294967296"), "invalid value: integer `4294967296`, expected u32");
    EXPECT_EQ(decode_error<std::uint32_t>("1.5"), "invalid type: floating point `1.5`, expected u32");
    EXPECT_EQ(decode_error<std::uint16_t>("65536"), "invalid value: integer `65536`, expected u16");
    EXPECT_EQ(decode_error<std::uint16_t>("true"), "invalid type: boolean `true`, expected u16");
    EXPECT_EQ(decode_error<std::string>("null"), "invalid type: null, expected a string");
    EXPECT_EQ(decode_error<std::string>("7"), "invalid type: integer `7`, expected a string");
    EXPECT_EQ(decode_error<std::string>("[]"), "invalid type: sequence, expected a string");
    EXPECT_EQ(decode_error<std::string>("{}"), "invalid type: map, expected a string");
    EXPECT_EQ(decode_error<StringMap>(R"({"a": 1})"), "invalid type: integer `1`, expected a string");
    EXPECT_EQ(decode_error<StringMap>(R"("x")"), R"(invalid type: string "x", expected a map)");
    EXPECT_EQ(decode_error<Sample>("null"), "invalid type: null, expected struct Sample");
    EXPECT_EQ(decode_error<Sample>(R"({"port": 1})"), "missing field `aet`");
    EXPECT_EQ(decode_error<Sample>(R"({"aet": "A", "port": 70000})"),
              "invalid value: integer `70000`, expected u16");
}

TEST(JsonDecode, LimitsAndOptionalFields) {
    EXPECT_EQ(decode<std::uint32_t>(Json::parse("4294967295")).value(), 4294967295u);
    EXPECT_EQ(decode<std::uint32_t>(Json::parse("0")).value(), 0u);
    const auto sample = decode<Sample>(Json::parse(R"({"aet": "A", "port": null, "extra": [1]})"));
    ASSERT_TRUE(sample);
    EXPECT_EQ(sample->aet, "A");
    EXPECT_FALSE(sample->port);
    EXPECT_EQ(encode(Sample{"A", 104}).dump(), R"({"aet":"A","port":104})");
    EXPECT_EQ(encode(Sample{"A", std::nullopt}).dump(), R"({"aet":"A","port":null})");
}

TEST(JsonText, FailuresNameLineAndColumn) {
    struct Case {
        std::string text;
        std::string error;
    };
    const Case cases[] = {
        {"", "EOF while parsing a value at line 1 column 0"},
        {"\xEF\xBB\xBF{}", "expected value at line 1 column 1"},
        {"x", "expected value at line 1 column 1"},
        {"{", "EOF while parsing an object at line 1 column 1"},
        {"{\"aet\": \"A\"} x", "trailing characters at line 1 column 14"},
        {"{\"aet\" 1}", "expected `:` at line 1 column 8"},
        {"{\n  \"aet\": \"A\",\n  \"aet\": \"B\"\n}", "duplicate field `aet` at line 3 column 7"},
        {"{\n  \"aet\": \"A\",\n  \"port\": \"104\"\n}",
         "invalid type: string \"104\", expected u16 at line 3 column 15"},
        {"{\"aet\": \"A\", \"port\": 70000}", "invalid value: integer `70000`, expected u16 at line 1 column 26"},
        {"{\"port\": 1}", "missing field `aet` at line 1 column 11"},
        {"[1]", "invalid type: sequence, expected struct Sample at line 1 column 3"},
        {"12", "invalid type: integer `12`, expected struct Sample at line 1 column 2"},
    };
    for (const auto& c : cases) {
        const auto decoded = decode_text<Sample>(c.text);
        ASSERT_FALSE(decoded) << c.text;
        EXPECT_EQ(decoded.error(), c.error) << c.text;
    }
}

TEST(JsonText, RepeatedUnknownKeysAndNestedValuesAreIgnored) {
    const auto decoded = decode_text<Sample>(
        R"({"x": {"y": [1, {"z": 2}]}, "x": 3, "aet": "A", "port": 104})");
    ASSERT_TRUE(decoded) << decoded.error();
    EXPECT_EQ(decoded->aet, "A");
    EXPECT_EQ(decoded->port, 104);
}

}  // namespace
}  // namespace qz::json
