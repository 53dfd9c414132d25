/*
 * Tests for the JSON layer: decode<T> of an already parsed Json, decode_text<T> of raw text,
 * encode, and the ordered Json object. Sample is registered through RecordTraits with a name and
 * two fields, so the decoder can name it in errors and check its fields. Every failure is compared
 * as an exact string, so any change to the wording, or to how line and column are counted, must be
 * mirrored here. The text cases also pin the nesting limit. The column is where the parse stopped.
 */
#include "common/json.hpp"

#include <gtest/gtest.h>

namespace qz::json {
namespace {

struct Sample {
    std::string aet;
    std::optional<std::uint16_t> port;
};

}  // namespace

// The specialisation has to sit outside the anonymous namespace but in qz::json, where the decoder
// looks up RecordTraits. The name is the one quoted in "expected struct Sample".
template <>
struct RecordTraits<Sample> {
    static constexpr std::string_view name = "Sample";
    static constexpr auto fields = std::tuple{field("aet", &Sample::aet), field("port", &Sample::port)};
};

namespace {

// Returns the decoder's message, or an empty string when decoding unexpectedly succeeded; in that
// case the EXPECT_FALSE has already failed the test.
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
    // A null is refused for the struct itself, even though a null port is accepted inside it.
    EXPECT_EQ(decode_error<Sample>("null"), "invalid type: null, expected struct Sample");
    EXPECT_EQ(decode_error<Sample>(R"({"port": 1})"), "missing field `aet`");
    EXPECT_EQ(decode_error<Sample>(R"({"aet": "A", "port": 70000})"),
              "invalid value: integer `70000`, expected u16");
}

TEST(JsonDecode, LimitsAndOptionalFields) {
    EXPECT_EQ(decode<std::uint32_t>(Json::parse("4294967295")).value(), 4294967295u);
    EXPECT_EQ(decode<std::uint32_t>(Json::parse("0")).value(), 0u);
    // The unknown "extra" key is skipped, and a null port gives an empty optional rather than an
    // error.
    const auto sample = decode<Sample>(Json::parse(R"({"aet": "A", "port": null, "extra": [1]})"));
    ASSERT_TRUE(sample);
    EXPECT_EQ(sample->aet, "A");
    EXPECT_FALSE(sample->port);
    EXPECT_EQ(encode(Sample{"A", 104}).dump(), R"({"aet":"A","port":104})");
    // An empty optional is written as null, not left out, so encoding keeps both keys.
    EXPECT_EQ(encode(Sample{"A", std::nullopt}).dump(), R"({"aet":"A","port":null})");
}

TEST(JsonText, FailuresNameLineAndColumn) {
    struct Case {
        std::string text;
        std::string error;
    };
    // Columns count the last character read. In the trailing case, `{"aet": "A"} x` puts the x at
    // column 14. A leading byte-order mark is not skipped and fails at column 1.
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
        // The text ends inside a string, after a separator, or with an array
        // or object still open: each names what was open.
        {"{\"aet\":\"A\"", "EOF while parsing an object at line 1 column 10"},
        {"{\"aet\":\"A\" \n ", "EOF while parsing an object at line 2 column 1"},
        {"{\"aet\":\"A", "EOF while parsing a string at line 1 column 9"},
        {"{\"aet\"", "EOF while parsing an object at line 1 column 6"},
        {"{\"aet\":", "EOF while parsing a value at line 1 column 7"},
        {"{\"aet\":\"A\",", "EOF while parsing a value at line 1 column 11"},
        {"{\"x\":[1", "EOF while parsing a list at line 1 column 7"},
        {"{\"x\":[1,", "EOF while parsing a value at line 1 column 8"},
        {"{\"x\":tru", "EOF while parsing a value at line 1 column 8"},
        {"[", "EOF while parsing a list at line 1 column 1"},
        // Numbers beyond a double's range.
        {"1e400", "number out of range at line 1 column 5"},
        {"{\"port\": -1e400}", "number out of range at line 1 column 15"},
    };
    for (const auto& c : cases) {
        const auto decoded = decode_text<Sample>(c.text);
        ASSERT_FALSE(decoded) << c.text;
        EXPECT_EQ(decoded.error(), c.error) << c.text;
    }
}

// Writes `depth` openers and then `depth` closers. With "{\"a\":" and "}" this gives objects
// nested in objects.
std::string nested(std::size_t depth, std::string_view open = "[", std::string_view close = "]") {
    std::string text;
    for (std::size_t i = 0; i < depth; ++i) text += open;
    for (std::size_t i = 0; i < depth; ++i) text += close;
    return text;
}

TEST(JsonText, NestingBeyondTheLimitIsRefusedWhereItHappens) {
    struct Case {
        std::string text;
        std::string error;  // empty: accepted
    };
    // Together the cases allow 512 open levels, counting the outer object. In the second case the
    // 18-character prefix plus 512 brackets puts the offending bracket at column 530. Six
    // characters plus 511 openers of five characters each puts the failing brace at 2562. With no
    // outer object the 513th bracket fails, at column 513.
    const Case cases[] = {
        {"{\"aet\": \"A\", \"x\": " + nested(511) + "}", ""},
        {"{\"aet\": \"A\", \"x\": " + nested(512) + "}", "recursion limit exceeded at line 1 column 530"},
        {"{\"theme\": " + nested(50'000) + "}", "recursion limit exceeded at line 1 column 522"},
        {"{\"x\": " + nested(200'000, "{\"a\":", "}") + "}", "recursion limit exceeded at line 1 column 2562"},
        {nested(1'000'000), "recursion limit exceeded at line 1 column 513"},
        {"{\"x\":\n" + std::string(600, '['), "recursion limit exceeded at line 2 column 512"},
    };
    for (const auto& c : cases) {
        const auto decoded = decode_text<Sample>(c.text);
        // An empty expected error means the text must decode.
        if (c.error.empty()) {
            EXPECT_TRUE(decoded) << decoded.error();
        } else {
            ASSERT_FALSE(decoded) << c.text.substr(0, 40);
            EXPECT_EQ(decoded.error(), c.error);
        }
    }
}

// The million-level value is built by moving each layer into a new outer object, so no copy of it
// is ever made.
TEST(JsonValue, AnObjectGrowsWithoutCopyingItsValues) {
    // Copying a value this deep would exhaust the stack; growing the object
    // that holds it must move it instead.
    Json deep = Json::array();
    for (int i = 0; i < 1'000'000; ++i) {
        Json outer = Json::object();
        outer["x"] = std::move(deep);
        deep = std::move(outer);
    }
    Json object = Json::object();
    object["deep"] = std::move(deep);
    // Adds k0 to k99 after "deep", giving 101 keys in insertion order.
    for (int k = 0; k < 100; ++k) object.emplace("k" + std::to_string(k), k);
    object.erase("k0");
    // k0 is gone, leaving 100 keys. "k1" is updated where it stands, and "new" is appended, giving
    // 101 with "new" last.
    object.update(Json{{"k1", "one"}, {"new", true}});

    ASSERT_EQ(object.size(), 101u);
    auto it = object.begin();
    EXPECT_EQ(it.key(), "deep");
    EXPECT_TRUE(it.value().contains("x"));
    // Iteration follows insertion, so k1 keeps its slot after the update instead of moving to the
    // end.
    EXPECT_EQ((++it).key(), "k1");
    EXPECT_EQ(it.value(), "one");
    EXPECT_EQ((++it).key(), "k2");
    EXPECT_EQ(it.value(), 2);
    EXPECT_EQ(object.back(), true);
}

TEST(JsonText, RepeatedUnknownKeysAndNestedValuesAreIgnored) {
    // Repeats of a key the record does not have are skipped along with their nested values. A
    // repeated known field is refused as a duplicate.
    const auto decoded = decode_text<Sample>(
        R"({"x": {"y": [1, {"z": 2}]}, "x": 3, "aet": "A", "port": 104})");
    ASSERT_TRUE(decoded) << decoded.error();
    EXPECT_EQ(decoded->aet, "A");
    EXPECT_EQ(decoded->port, 104);

    // Repeated keys inside the value of a repeated key (a fuzzer finding:
    // the second value used to overwrite the object being filled).
    const auto nested = decode_text<Sample>(
        R"({"x": [1], "x": {"y": 1, "y": {"z": [2], "z": 3, "w": 4}, "v": 5}, "aet": "A"})");
    ASSERT_TRUE(nested) << nested.error();
    EXPECT_EQ(nested->aet, "A");
}

}  // namespace
}  // namespace qz::json
