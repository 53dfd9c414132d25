/*
 * Reads, parses and rewrites the window-port file. read_port_file reads at most one byte more than
 * kMostBytes. narrow reduces UTF-8 or BOM-marked UTF-16 to single bytes, trimmed strips blanks,
 * and port_from_file_text parses what remains. The file is then sorted into absent, port,
 * not_a_port or unreadable. settle_port_file takes that result together with the port actually
 * used. For not_a_port it first renames the file aside, and for absent or a renamed file it writes
 * the new port atomically. It returns the German notice for the user, or empty text.
 */
#include "app/window_port.hpp"

#include "platform/atomic_file.hpp"
#include "platform/dir.hpp"
#include "platform/error.hpp"
#include "platform/file.hpp"
#include "platform/paths.hpp"

#include <charconv>
#include <cstdint>
#include <system_error>
#include <vector>

namespace qz::app {
namespace {

namespace fs = std::filesystem;

// More than any port with its blanks and marks; a longer file holds no port.
constexpr std::size_t kMostBytes = 256;

// The text as single bytes: UTF-16 code units above U+007F become a byte
// that no port contains, so that they cannot pass for digits.
std::string narrow(std::string_view bytes) {
    // substr clamps at the end of the view, so input shorter than the mark simply fails the
    // comparison.
    const auto starts = [&](std::string_view mark) { return bytes.substr(0, mark.size()) == mark; };
    if (starts("\xEF\xBB\xBF")) return std::string(bytes.substr(3));
    const bool little = starts("\xFF\xFE");
    if (!little && !starts("\xFE\xFF")) return std::string(bytes);
    // An odd length yields a single non-blank byte, which cannot parse, so the file counts as
    // not_a_port.
    if (bytes.size() % 2 != 0) return "\x80";
    std::string out;
    // The loop starts after the two mark bytes. For example, FF FE 38 00 30 00 38 00 30 00 becomes
    // "8080".
    for (std::size_t i = 2; i + 1 < bytes.size(); i += 2) {
        const auto lo = static_cast<unsigned char>(bytes[little ? i : i + 1]);
        const auto hi = static_cast<unsigned char>(bytes[little ? i + 1 : i]);
        out.push_back(hi == 0 && lo < 0x80 ? static_cast<char>(lo) : '\x80');
    }
    return out;
}

std::string_view trimmed(std::string_view text) {
    constexpr std::string_view kBlank = " \t\r\n\v\f";
    const auto first = text.find_first_not_of(kBlank);
    if (first == std::string_view::npos) return {};
    return text.substr(first, text.find_last_not_of(kBlank) - first + 1);
}

std::string shown(const fs::path& file) { return "„" + platform::utf8_from_path(file) + "“"; }

}  // namespace

std::optional<int> port_from_file_text(std::string_view bytes) {
    const std::string text = narrow(bytes);
    const std::string_view digits = trimmed(text);
    int port = 0;
    // Text like "8080 x" stops at the inner blank, so end falls short and the result is nullopt.
    // "-8080" parses but fails the range check. Numbers too large for int set an error.
    const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), port);
    if (digits.empty() || error != std::errc() || end != digits.data() + digits.size() || port < 1024 || port > 65535) {
        return std::nullopt;
    }
    return port;
}

PortFile read_port_file(const fs::path& file) {
    auto in = platform::File::open(file, {.access = platform::Access::read});
    if (!in) {
        if (in.error().not_found()) return {};
        return {PortFile::Kind::unreadable, 0, in.error().text()};
    }
    // The one spare byte shows whether the file is longer than kMostBytes. The loop continues
    // because a single read may return fewer bytes than asked.
    std::vector<std::uint8_t> buffer(kMostBytes + 1);
    std::size_t filled = 0;
    while (filled < buffer.size()) {
        auto got = in->read(std::span(buffer).subspan(filled));
        if (!got) return {PortFile::Kind::unreadable, 0, got.error().text()};
        if (*got == 0) break;
        filled += *got;
    }
    const std::string_view bytes(reinterpret_cast<const char*>(buffer.data()), filled);
    if (auto port = port_from_file_text(bytes)) return {PortFile::Kind::port, *port, {}};
    // Blank-only text counts as absent only within the limit. A file of 257 spaces is not_a_port.
    if (filled <= kMostBytes && trimmed(narrow(bytes)).empty()) return {};
    return {PortFile::Kind::not_a_port, 0, {}};
}

fs::path kept_aside(const fs::path& file) {
    fs::path aside = file;
    aside += ".unreadable";
    return aside;
}

// For unreadable, and for not_a_port when the rename fails, the function returns before anything
// is written.
std::string settle_port_file(const fs::path& file, const PortFile& found, int port) {
    const std::string address = "http://127.0.0.1:" + std::to_string(port);
    switch (found.kind) {
        case PortFile::Kind::port: return {};  // kept: the port comes back once it is free again
        case PortFile::Kind::unreadable:
            return "Die Datei " + shown(file) + " konnte nicht gelesen werden (" + found.error +
                   ") und bleibt unverändert. Das Programm verwendet diesmal Port " + std::to_string(port) + " (" +
                   address + ").";
        case PortFile::Kind::not_a_port: {
            const auto moved = platform::rename_file(file, kept_aside(file));
            if (!moved) {
                return "Die Datei " + shown(file) +
                       " enthält keine Portnummer von 1024 bis 65535 und konnte nicht beiseitegelegt werden (" +
                       moved.error().text() + "); sie bleibt unverändert. Das Programm verwendet diesmal Port " +
                       std::to_string(port) + " (" + address + ").";
            }
            break;
        }
        case PortFile::Kind::absent: break;
    }
    (void)platform::make_directories(file.parent_path());
    auto out = platform::AtomicFile::create(file);
    // Not kept, the next start simply picks a port of its own again.
    const bool kept = out && out->write(std::to_string(port) + "\n") && out->commit();
    // An absent file gives no notice, even when the port could not be written.
    if (found.kind == PortFile::Kind::absent) return {};
    return "Die Datei " + shown(file) + " enthielt keine Portnummer von 1024 bis 65535; sie wurde als " +
           shown(kept_aside(file)) + " aufbewahrt. Das Programm verwendet jetzt Port " + std::to_string(port) + " (" +
           address + ")" + (kept ? " und hat ihn in die Datei eingetragen" : "") +
           ". Soll es ein anderer sein, tragen Sie die Portnummer dort ein und starten Sie das Programm neu.";
}

}  // namespace qz::app
