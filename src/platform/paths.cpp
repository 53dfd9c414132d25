/*
 * Judges names and path texts from outside by POSIX or Windows rules, working on raw bytes with
 * case folded for ASCII only. is_safe_file_name first applies the checks both systems share and
 * returns early under POSIX. Under Windows it then applies the character, trailing-character and
 * device-name checks, the last through is_device_name. is_absolute_path_text looks at no more than
 * the first three characters of the text.
 */
#include "platform/paths.hpp"


namespace qz::platform {
namespace {

constexpr bool is_ascii_letter(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }

// Only a-z are folded, so bytes beyond ASCII, including those of a superscript digit, must match
// exactly.
constexpr char ascii_upper(char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c; }

bool equal_ignoring_case(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        if (ascii_upper(a[i]) != ascii_upper(b[i])) return false;
    }
    return true;
}

// Windows opens a device for these names in every folder, whatever follows
// the first dot; the digits include the superscripts ¹ ² ³.
bool is_device_name(std::string_view name) {
    // The stem ends at the first dot, so "con.txt.bak" gives "con"; with no dot, find returns npos
    // and substr keeps the whole name.
    std::string_view stem = name.substr(0, name.find('.'));
    while (!stem.empty() && stem.back() == ' ') stem.remove_suffix(1);
    for (const std::string_view device : {"CON", "PRN", "AUX", "NUL", "CONIN$", "CONOUT$"}) {
        if (equal_ignoring_case(stem, device)) return true;
    }
    // A COM or LPT name needs at least three letters and one digit; a superscript digit is
    // compared as the whole text after the three letters.
    if (stem.size() < 4) return false;
    const std::string_view head = stem.substr(0, 3);
    if (!equal_ignoring_case(head, "COM") && !equal_ignoring_case(head, "LPT")) return false;
    const std::string_view digit = stem.substr(3);
    if (digit.size() == 1) return digit[0] >= '0' && digit[0] <= '9';
    return digit == "\u00B9" || digit == "\u00B2" || digit == "\u00B3";
}

}  // namespace

bool is_safe_file_name(std::string_view name, PathRules rules) {
    if (name.empty() || name == "." || name == "..") return false;
    for (const char c : name) {
        if (c == '\0' || is_separator(c, rules)) return false;
    }
    if (rules == PathRules::posix) return true;
    constexpr std::string_view kForbidden = ":<>\"|?*";
    for (const char c : name) {
        // The cast keeps bytes from 0x80 up allowed, so UTF-8 names pass; only 0x00 to 0x1F count
        // as control characters.
        if (static_cast<unsigned char>(c) < 0x20 || kForbidden.find(c) != std::string_view::npos) return false;
    }
    if (name.back() == '.' || name.back() == ' ') return false;
    return !is_device_name(name);
}

bool is_absolute_path_text(std::string_view text, PathRules rules) {
    if (rules == PathRules::posix) return text.starts_with('/');
    // Two leading separators mark a UNC or "\\?\" path; "/" counts too, so "//server/share" is
    // absolute.
    if (text.size() >= 2 && is_separator(text[0], rules) && is_separator(text[1], rules)) return true;
    // A drive letter needs a separator after its colon: "C:\x" is absolute, while "C:x" and "C:"
    // are not.
    return text.size() >= 3 && is_ascii_letter(text[0]) && text[1] == ':' && is_separator(text[2], rules);
}

}  // namespace qz::platform
