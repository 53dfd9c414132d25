#include "common/json.hpp"

#include <algorithm>
#include <deque>
#include <iterator>

namespace qz::json {

std::string describe_unexpected(const Json& value) {
    switch (value.type()) {
        case Json::value_t::null: return "null";
        case Json::value_t::boolean: return value.get<bool>() ? "boolean `true`" : "boolean `false`";
        case Json::value_t::number_integer:
        case Json::value_t::number_unsigned: return "integer `" + value.dump() + "`";
        case Json::value_t::number_float: return "floating point `" + value.dump() + "`";
        case Json::value_t::string: return "string " + value.dump();
        case Json::value_t::array: return "sequence";
        case Json::value_t::object: return "map";
        case Json::value_t::binary: return "byte array";
        case Json::value_t::discarded: break;
    }
    return "unknown";
}

std::string invalid_type(const Json& value, std::string_view expected) {
    return "invalid type: " + describe_unexpected(value) + ", expected " + std::string(expected);
}

std::vector<Member> detail::members_of(const Json& object) {
    std::vector<Member> members;
    members.reserve(object.size());
    for (auto it = object.begin(); it != object.end(); ++it) {
        members.push_back({it.key(), &it.value()});
    }
    return members;
}

std::string position_suffix(std::string_view text, std::size_t offset) {
    offset = std::min(offset, text.size());
    const std::string_view before = text.substr(0, offset);
    const auto line = 1 + std::count(before.begin(), before.end(), '\n');
    const auto last_newline = before.rfind('\n');
    const std::size_t column =
        last_newline == std::string_view::npos ? offset : offset - last_newline - 1;
    return " at line " + std::to_string(line) + " column " + std::to_string(column);
}

namespace {

// A character iterator that reports how far the parser has read, so the
// events below know where each token ends.
class TrackingIterator {
public:
    using iterator_category = std::forward_iterator_tag;
    using value_type = char;
    using difference_type = std::ptrdiff_t;
    using pointer = const char*;
    using reference = const char&;

    TrackingIterator() = default;
    TrackingIterator(const char* p, const char** furthest) : p_(p), furthest_(furthest) {}

    reference operator*() const { return *p_; }
    TrackingIterator& operator++() {
        ++p_;
        if (furthest_ && p_ > *furthest_) *furthest_ = p_;
        return *this;
    }
    TrackingIterator operator++(int) {
        auto old = *this;
        ++*this;
        return old;
    }
    bool operator==(const TrackingIterator& other) const { return p_ == other.p_; }

private:
    const char* p_ = nullptr;
    const char** furthest_ = nullptr;
};

bool is_number_char(char c) {
    return (c >= '0' && c <= '9') || c == '-' || c == '+' || c == '.' || c == 'e' || c == 'E';
}

// Builds the value and notes positions; also turns the library's parse errors
// into the wording of the rest of the program.
class Builder : public nlohmann::json_sax<Json> {
public:
    Builder(std::string_view text, const char** furthest, Document& doc)
        : text_(text), furthest_(furthest), doc_(doc) {}

    bool null() override { return put(Json(), false); }
    bool boolean(bool v) override { return put(Json(v), false); }
    bool number_integer(number_integer_t v) override { return put(Json(v), true); }
    bool number_unsigned(number_unsigned_t v) override { return put(Json(v), true); }
    bool number_float(number_float_t v, const string_t&) override { return put(Json(v), true); }
    bool string(string_t& v) override { return put(Json(std::move(v)), false); }
    bool binary(binary_t&) override { return put(Json(), false); }

    bool start_object(std::size_t) override {
        if (!may_open()) return false;
        Json* node = place(Json::object());
        stack_.push_back(node);
        return true;
    }
    bool key(string_t& k) override {
        if (stack_.size() == 1) doc_.members.emplace_back(k, consumed(), 0);
        Json& object = *stack_.back();
        // A repeated key keeps its first value; record decoding reports it.
        auto [it, inserted] = object.emplace(k, Json());
        if (inserted) {
            slot_ = &it.value();
        } else {
            // Each repeated key gets a place of its own: its value may be an
            // array or object that is still being filled when another
            // repeated key turns up inside it.
            slot_ = &discarded_.emplace_back();
        }
        return true;
    }
    bool end_object() override { return close(); }
    bool start_array(std::size_t) override {
        if (!may_open()) return false;
        Json* node = place(Json::array());
        stack_.push_back(node);
        return true;
    }
    bool end_array() override { return close(); }

    bool parse_error(std::size_t position, const std::string&,
                     const nlohmann::detail::exception& ex) override {
        const std::size_t at = std::min(position, text_.size());
        error_ = describe_error(position > text_.size(), ex.what()) + position_suffix(text_, at);
        return false;
    }

    std::string& error() { return error_; }

private:
    std::size_t consumed() const { return static_cast<std::size_t>(*furthest_ - text_.data()); }

    // Numbers are read one character past their end; the other tokens are not.
    std::size_t token_end(bool number) const {
        std::size_t end = consumed();
        if (number && end > 0 && !is_number_char(text_[end - 1])) --end;
        return end;
    }

    // One more array or object may open unless kMaxNesting are open already.
    bool may_open() {
        if (stack_.size() < kMaxNesting) return true;
        error_ = "recursion limit exceeded" + position_suffix(text_, consumed());
        return false;
    }

    // The last character before the end of the text that is not white space.
    char last_significant() const {
        const auto end = text_.find_last_not_of(" \t\n\r");
        return end == std::string_view::npos ? '\0' : text_[end];
    }

    Json* place(Json&& v) {
        if (stack_.empty()) {
            doc_.value = std::move(v);
            return &doc_.value;
        }
        Json& parent = *stack_.back();
        if (parent.is_array()) {
            parent.push_back(std::move(v));
            return &parent.back();
        }
        *slot_ = std::move(v);
        return slot_;
    }

    bool put(Json&& v, bool number) {
        place(std::move(v));
        note_value_end(token_end(number));
        return true;
    }

    bool close() {
        stack_.pop_back();
        note_value_end(consumed());
        return true;
    }

    void note_value_end(std::size_t end) {
        if (stack_.empty()) {
            doc_.value_end = end;
        } else if (stack_.size() == 1 && stack_.back()->is_object() && !doc_.members.empty() &&
                   std::get<2>(doc_.members.back()) == 0) {
            std::get<2>(doc_.members.back()) = end;
        }
    }

    std::string describe_error(bool at_eof, std::string_view what) const {
        const auto has = [&](std::string_view s) { return what.find(s) != std::string_view::npos; };
        if (has("number overflow")) return "number out of range";
        if (at_eof) {
            // The text ended inside a token, after a separator that wants a
            // value, or with an array or object still open.
            if (has("invalid string")) return "EOF while parsing a string";
            if (has("invalid literal") || has("invalid number")) return "EOF while parsing a value";
            const char last = last_significant();
            if (last == ':' || last == ',') return "EOF while parsing a value";
            if (!stack_.empty() && stack_.back()->is_object()) return "EOF while parsing an object";
            if (!stack_.empty() && stack_.back()->is_array()) return "EOF while parsing a list";
            return "EOF while parsing a value";
        }
        if (has("control character")) return "control character (\\u0000-\\u001F) found while parsing a string";
        // Bytes that are not UTF-8 inside a string are a bad code point, not a bad escape.
        if (has("surrogate") || has("\\u") || has("ill-formed UTF-8")) return "invalid unicode code point";
        if (has("invalid string")) return "invalid escape";
        if (has("invalid number")) return "invalid number";
        if (has("expected end of input")) return "trailing characters";
        if (has("while parsing object key")) return "key must be a string";
        if (has("while parsing object separator")) return "expected `:`";
        if (has("while parsing object")) return "expected `,` or `}`";
        if (has("while parsing array")) return "expected `,` or `]`";
        return "expected value";
    }

    std::string_view text_;
    const char** furthest_;
    Document& doc_;
    std::vector<Json*> stack_;
    Json* slot_ = nullptr;
    std::deque<Json> discarded_;  // stable addresses
    std::string error_;
};

}  // namespace

Decoded<Document> parse_document(std::string_view text) {
    // The library skips a byte-order mark; JSON text does not allow one.
    if (text.starts_with("\xEF\xBB\xBF")) return std::unexpected("expected value" + position_suffix(text, 1));

    Document doc;
    const char* furthest = text.data();
    Builder builder(text, &furthest, doc);
    const TrackingIterator first(text.data(), &furthest);
    const TrackingIterator last(text.data() + text.size(), nullptr);
    const bool ok = Json::sax_parse(first, last, &builder);
    if (!ok) {
        if (builder.error().empty()) return std::unexpected("invalid JSON text");
        return std::unexpected(std::move(builder.error()));
    }
    return doc;
}

}  // namespace qz::json
