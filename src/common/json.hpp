// JSON values, typed decoding with the decoder's wording, and records whose
// fields cross the bridge or live in files.
//
// Decoding failures read the way the page and the settings file expect them:
// "invalid type: string \"30\", expected u32", "invalid value: integer `-1`,
// expected u32", "missing field `aet`", "duplicate field `x`". Text parsed from
// a file adds " at line L column C".
#pragma once

#include <nlohmann/json.hpp>

#include <cstdint>
#include <expected>
#include <algorithm>
#include <functional>
#include <limits>
#include <memory>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <vector>

namespace qz::json {

namespace detail {

// nlohmann's ordered_map keeps its members as std::pair<const Key, T> in a
// vector. Such a pair cannot be moved (the key is const), so the vector copies
// every value, recursively, each time it grows: a deeply nested value in an
// object that gets more members exhausts the stack. This map makes the room
// itself before every insertion, copying only the keys and moving the values.
template <class Key, class T, class IgnoredLess = std::less<Key>,
          class Allocator = std::allocator<std::pair<const Key, T>>>
struct OrderedMap : nlohmann::ordered_map<Key, T, IgnoredLess, Allocator> {
    using Base = nlohmann::ordered_map<Key, T, IgnoredLess, Allocator>;
    using Container = typename Base::Container;
    using value_type = typename Base::value_type;
    using Base::Base;

    template <class... A>
    auto emplace(A&&... args) {
        make_room(1);
        return Base::emplace(std::forward<A>(args)...);
    }
    template <class K>
    T& operator[](K&& key) {
        make_room(1);
        return Base::operator[](std::forward<K>(key));
    }
    template <class K>
    const T& operator[](K&& key) const {
        return Base::operator[](std::forward<K>(key));
    }
    auto insert(value_type&& value) {
        make_room(1);
        return Base::insert(std::move(value));
    }
    auto insert(const value_type& value) {
        make_room(1);
        return Base::insert(value);
    }
    template <class InputIt>
    void insert(InputIt first, InputIt last) {
        for (; first != last; ++first) insert(*first);
    }

private:
    void make_room(std::size_t more) {
        if (this->size() + more <= this->capacity()) return;
        Container grown(this->get_allocator());
        grown.reserve(std::max(this->size() + more, 2 * this->capacity()));
        for (auto& [key, value] : *this) grown.emplace_back(key, std::move(value));
        Container::swap(grown);
    }
};

}  // namespace detail

// Objects keep their keys in insertion order, so records come out in
// declaration order.
using Json = nlohmann::basic_json<detail::OrderedMap>;

// Text nested deeper than this is refused: "recursion limit exceeded at line
// L column C". Values from the page and the settings file are a few levels
// deep; the limit only keeps hostile input from exhausting the stack in the
// recursive operations (copying, printing, comparing) of the JSON library.
inline constexpr std::size_t kMaxNesting = 512;

template <class T>
using Decoded = std::expected<T, std::string>;

// How a value that did not fit is named: "null", "boolean `true`",
// "integer `5`", "floating point `1.5`", "string \"x\"", "sequence", "map".
[[nodiscard]] std::string describe_unexpected(const Json& value);

[[nodiscard]] std::string invalid_type(const Json& value, std::string_view expected);

// ---------------------------------------------------------------------------
// Codecs: decode from and encode to a JSON value. `expected()` is the name a
// failure text gives for what was wanted.

template <class T>
struct Codec;

template <>
struct Codec<std::string> {
    static constexpr std::string_view expected() { return "a string"; }
    static Decoded<std::string> decode(const Json& v) {
        if (!v.is_string()) return std::unexpected(invalid_type(v, expected()));
        return v.get<std::string>();
    }
    static Json encode(const std::string& s) { return s; }
};

template <>
struct Codec<bool> {
    static constexpr std::string_view expected() { return "a boolean"; }
    static Decoded<bool> decode(const Json& v) {
        if (!v.is_boolean()) return std::unexpected(invalid_type(v, expected()));
        return v.get<bool>();
    }
    static Json encode(bool b) { return b; }
};

namespace detail {
template <class T>
constexpr std::string_view unsigned_name() {
    if constexpr (std::is_same_v<T, std::uint8_t>) return "u8";
    else if constexpr (std::is_same_v<T, std::uint16_t>) return "u16";
    else if constexpr (std::is_same_v<T, std::uint32_t>) return "u32";
    else return "u64";
}
}  // namespace detail

template <class T>
    requires(std::is_integral_v<T> && std::is_unsigned_v<T> && !std::is_same_v<T, bool>)
struct Codec<T> {
    static constexpr std::string_view expected() { return detail::unsigned_name<T>(); }
    static Decoded<T> decode(const Json& v) {
        if (v.is_number_unsigned()) {
            const auto n = v.get<std::uint64_t>();
            if (n > std::numeric_limits<T>::max()) {
                return std::unexpected("invalid value: integer `" + std::to_string(n) +
                                       "`, expected " + std::string(expected()));
            }
            return static_cast<T>(n);
        }
        if (v.is_number_integer()) {
            const auto n = v.get<std::int64_t>();
            if (n >= 0 && static_cast<std::uint64_t>(n) <= std::numeric_limits<T>::max()) {
                return static_cast<T>(n);
            }
            return std::unexpected("invalid value: integer `" + std::to_string(n) +
                                   "`, expected " + std::string(expected()));
        }
        return std::unexpected(invalid_type(v, expected()));
    }
    static Json encode(T n) { return n; }
};

template <class T>
    requires(std::is_integral_v<T> && std::is_signed_v<T>)
struct Codec<T> {
    static constexpr std::string_view expected() { return "i64"; }
    static Decoded<T> decode(const Json& v) {
        if (v.is_number_integer() && !v.is_number_unsigned()) {
            const auto n = v.get<std::int64_t>();
            if (n >= std::numeric_limits<T>::min() && n <= std::numeric_limits<T>::max()) return static_cast<T>(n);
            return std::unexpected("invalid value: integer `" + std::to_string(n) + "`, expected " + std::string(expected()));
        }
        if (v.is_number_unsigned()) {
            const auto n = v.get<std::uint64_t>();
            if (n <= static_cast<std::uint64_t>(std::numeric_limits<T>::max())) return static_cast<T>(n);
            return std::unexpected("invalid value: integer `" + std::to_string(n) + "`, expected " + std::string(expected()));
        }
        return std::unexpected(invalid_type(v, expected()));
    }
    static Json encode(T n) { return static_cast<std::int64_t>(n); }
};

template <class T>
struct Codec<std::optional<T>> {
    static decltype(auto) expected() { return Codec<T>::expected(); }
    static Decoded<std::optional<T>> decode(const Json& v) {
        if (v.is_null()) return std::optional<T>{};
        auto inner = Codec<T>::decode(v);
        if (!inner) return std::unexpected(std::move(inner.error()));
        return std::optional<T>(std::move(*inner));
    }
    static Json encode(const std::optional<T>& o) { return o ? Codec<T>::encode(*o) : Json(); }
};

template <class T>
struct Codec<std::vector<T>> {
    static constexpr std::string_view expected() { return "a sequence"; }
    static Decoded<std::vector<T>> decode(const Json& v) {
        if (!v.is_array()) return std::unexpected(invalid_type(v, expected()));
        std::vector<T> out;
        out.reserve(v.size());
        for (const auto& item : v) {
            auto decoded = Codec<T>::decode(item);
            if (!decoded) return std::unexpected(std::move(decoded.error()));
            out.push_back(std::move(*decoded));
        }
        return out;
    }
    static Json encode(const std::vector<T>& items) {
        Json out = Json::array();
        for (const auto& item : items) out.push_back(Codec<T>::encode(item));
        return out;
    }
};

// A map of text to text, in the order the object lists its keys.
using StringMap = std::vector<std::pair<std::string, std::string>>;

template <>
struct Codec<StringMap> {
    static constexpr std::string_view expected() { return "a map"; }
    static Decoded<StringMap> decode(const Json& v) {
        if (!v.is_object()) return std::unexpected(invalid_type(v, expected()));
        StringMap out;
        for (const auto& [key, value] : v.items()) {
            auto text = Codec<std::string>::decode(value);
            if (!text) return std::unexpected(std::move(text.error()));
            out.emplace_back(key, std::move(*text));
        }
        return out;
    }
    static Json encode(const StringMap& map) {
        Json out = Json::object();
        for (const auto& [key, value] : map) out[key] = value;
        return out;
    }
};

// Any JSON value, passed through unchanged.
template <>
struct Codec<Json> {
    static constexpr std::string_view expected() { return "any valid JSON value"; }
    static Decoded<Json> decode(const Json& v) { return v; }
    static Json encode(const Json& v) { return v; }
};

// ---------------------------------------------------------------------------
// Records. A record type specialises RecordTraits with its name and its
// fields in declaration order:
//
//   template <> struct RecordTraits<Echo> {
//       static constexpr std::string_view name = "DicomEchoRequest";
//       static constexpr auto fields = std::tuple{field("aet", &Echo::aet), ...};
//   };
//
// A field of type std::optional<T> may be absent or null; any other field is
// required.

template <class R, class T>
struct Field {
    std::string_view name;
    T R::*member;
};

template <class R, class T>
constexpr Field<R, T> field(std::string_view name, T R::*member) {
    return {name, member};
}

template <class R>
struct RecordTraits;

template <class R>
concept Record = requires { RecordTraits<R>::fields; RecordTraits<R>::name; };

template <class T>
struct is_optional : std::false_type {};
template <class T>
struct is_optional<std::optional<T>> : std::true_type {};

// One member of a JSON object as the decoder sees it. `key_end`/`value_end`
// are byte offsets (just past the key and the value) when the object came
// from text, and let failures say where they happened.
struct Member {
    std::string_view key;
    const Json* value;
    std::size_t key_end = 0;
    std::size_t value_end = 0;
};

// Turns a byte offset into the suffix of a failure text; empty for values
// that did not come from text.
using Locator = std::function<std::string(std::size_t)>;

namespace detail {

template <class R>
Decoded<R> decode_members(std::span<const Member> members, std::size_t object_end,
                          const Locator& where) {
    constexpr auto& fields = RecordTraits<R>::fields;
    constexpr std::size_t count = std::tuple_size_v<std::remove_cvref_t<decltype(fields)>>;
    R record{};
    std::array<bool, count> seen{};
    std::string error;

    for (const Member& m : members) {
        [&]<std::size_t... I>(std::index_sequence<I...>) {
            (void)((m.key == std::get<I>(fields).name
                        ? ([&] {
                              const auto& f = std::get<I>(fields);
                              using T = std::remove_cvref_t<decltype(record.*(f.member))>;
                              if (seen[I]) {
                                  error = "duplicate field `" + std::string(f.name) + "`" +
                                          where(m.key_end);
                                  return true;
                              }
                              seen[I] = true;
                              auto decoded = Codec<T>::decode(*m.value);
                              if (!decoded) {
                                  error = decoded.error() + where(m.value_end);
                              } else {
                                  record.*(f.member) = std::move(*decoded);
                              }
                              return true;
                          }())
                        : false) ||
                   ...);
        }(std::make_index_sequence<count>{});
        if (!error.empty()) return std::unexpected(std::move(error));
    }

    [&]<std::size_t... I>(std::index_sequence<I...>) {
        (void)(([&] {
                    const auto& f = std::get<I>(fields);
                    using T = std::remove_cvref_t<decltype(record.*(f.member))>;
                    if (!seen[I] && !is_optional<T>::value) {
                        error = "missing field `" + std::string(f.name) + "`" + where(object_end);
                        return true;
                    }
                    return false;
                }() ||
                ...));
    }(std::make_index_sequence<count>{});
    if (!error.empty()) return std::unexpected(std::move(error));
    return record;
}

std::vector<Member> members_of(const Json& object);

}  // namespace detail

template <Record R>
struct Codec<R> {
    static std::string expected() { return "struct " + std::string(RecordTraits<R>::name); }
    static Decoded<R> decode(const Json& v) {
        if (!v.is_object()) return std::unexpected(invalid_type(v, expected()));
        const auto members = detail::members_of(v);
        return detail::decode_members<R>(members, 0, [](std::size_t) { return std::string(); });
    }
    static Json encode(const R& record) {
        Json out = Json::object();
        std::apply(
            [&](const auto&... f) {
                ((out[std::string(f.name)] =
                      Codec<std::remove_cvref_t<decltype(record.*(f.member))>>::encode(
                          record.*(f.member))),
                 ...);
            },
            RecordTraits<R>::fields);
        return out;
    }
};

template <class T>
[[nodiscard]] Decoded<T> decode(const Json& v) {
    return Codec<T>::decode(v);
}

template <class T>
[[nodiscard]] Json encode(const T& v) {
    return Codec<T>::encode(v);
}

// ---------------------------------------------------------------------------
// Text.

// A parsed JSON text with the byte offsets needed to place later failures.
struct Document {
    Json value;
    // The top-level object's members in text order, repeated keys included
    // (`value` keeps the first of them). Empty when the top level is no object.
    std::vector<std::tuple<std::string, std::size_t, std::size_t>> members;  // key, key end, value end
    std::size_t value_end = 0;
};

// Parses UTF-8 JSON text. Failures read "expected value at line 1 column 1",
// "EOF while parsing a value at line 1 column 0", "trailing characters at …",
// "number out of range at …", "recursion limit exceeded at …" (deeper than
// kMaxNesting).
[[nodiscard]] Decoded<Document> parse_document(std::string_view text);

// " at line {line} column {column}" for the byte offset just past the
// offending token; lines count from 1, columns are bytes into the line.
[[nodiscard]] std::string position_suffix(std::string_view text, std::size_t offset);

// Parses and decodes text in one go; decoding failures carry the position.
template <class T>
[[nodiscard]] Decoded<T> decode_text(std::string_view text) {
    auto doc = parse_document(text);
    if (!doc) return std::unexpected(std::move(doc.error()));
    const Locator where = [text](std::size_t offset) { return position_suffix(text, offset); };
    if constexpr (Record<T>) {
        if (!doc->value.is_object()) {
            return std::unexpected(invalid_type(doc->value, Codec<T>::expected()) +
                                   where(doc->value_end));
        }
        std::vector<Member> members;
        members.reserve(doc->members.size());
        for (const auto& [key, key_end, value_end] : doc->members) {
            members.push_back({key, &doc->value.at(key), key_end, value_end});
        }
        return detail::decode_members<T>(members, doc->value_end, where);
    } else {
        auto decoded = Codec<T>::decode(doc->value);
        if (!decoded) return std::unexpected(decoded.error() + where(doc->value_end));
        return decoded;
    }
}

}  // namespace qz::json
