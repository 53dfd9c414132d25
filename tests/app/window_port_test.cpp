// The port file as people write it by hand with Windows tools, and what
// becomes of one that holds no port.
#include "app/window_port.hpp"

#include "support/temp_dir.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>

namespace qz::app {
namespace {

// UTF-16 little endian with its byte-order mark, as PowerShell writes it.
std::string utf16le(const std::string& ascii) {
    // Each ASCII byte becomes a two-byte unit with the zero byte second, after the mark FF FE.
    std::string out = "\xFF\xFE";
    for (const char c : ascii) out += std::string{c, '\0'};
    return out;
}

std::string utf16be(const std::string& ascii) {
    // Big endian puts the zero byte first after the reversed mark, so the reader must honour the
    // mark to find the digits.
    std::string out = "\xFE\xFF";
    for (const char c : ascii) out += std::string{'\0', c};
    return out;
}

TEST(WindowPort, ReadsWhatWindowsToolsWrite) {
    // Every row must yield 8080 except the bare 1024 row, which together with 65535 below checks
    // both ends of the range inclusively. Blanks, CR and LF on either side, and a UTF-8 or UTF-16
    // byte-order mark, are removed before the digits are read.
    const std::pair<const char*, std::string> ports[] = {
        {"plain", "8080"},
        {"line end", "8080\n"},
        {"CRLF (Notepad, echo)", "8080\r\n"},
        {"echo 8080 > file: a trailing space", "8080 \r\n"},
        {"a trailing tab", "8080\t"},
        {"blanks before", "  8080"},
        {"UTF-8 with a byte-order mark", "\xEF\xBB\xBF" "8080\r\n"},
        {"PowerShell: UTF-16LE with a byte-order mark", utf16le("8080\r\n")},
        {"UTF-16BE with a byte-order mark", utf16be("8080\r\n")},
        {"the edges", "1024"},
    };
    for (const auto& [how, bytes] : ports) {
        EXPECT_EQ(port_from_file_text(bytes), bytes == "1024" ? 1024 : 8080) << how;
    }
    EXPECT_EQ(port_from_file_text("65535"), 65535);

    // Anything but one run of ASCII digits in 1024..65535 after trimming is rejected, with no sign
    // allowed: 80 and 65536 fail on range, and the twenty-digit value must not wrap into range.
    // UTF-16 is recognised only by its mark and an even length.
    const std::pair<const char*, std::string> not_ports[] = {
        {"empty", ""},
        {"below 1024", "80"},
        {"above 65535", "65536"},
        {"far above", "99999999999999999999"},
        {"negative", "-8080"},
        {"plus sign", "+8080"},
        {"words", "port 8080"},
        {"two numbers", "8080 8081"},
        {"a fraction", "8080.5"},
        {"a NUL inside", std::string("80\0" "80", 5)},
        {"UTF-16 without a mark", std::string("8\0" "0\0" "8\0" "0\0", 8)},
        {"UTF-16 of an odd length", utf16le("8080") + "x"},
        {"UTF-16 with a non-ASCII digit", std::string("\xFF\xFE" "8\0" "0\0" "\x68\x06" "0\0", 10)},
    };
    for (const auto& [how, bytes] : not_ports) EXPECT_EQ(port_from_file_text(bytes), std::nullopt) << how;
}

// Binary mode keeps CR, LF and NUL bytes, so these helpers compare and write raw file contents.
std::string read(const std::filesystem::path& file) {
    std::ifstream in(file, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
}

void write(const std::filesystem::path& file, const std::string& bytes) {
    std::ofstream(file, std::ios::binary) << bytes;
}

TEST(WindowPort, AFileWithoutAPortIsKeptAsideAndTheUserTold) {
    test::TempDir dir;
    const auto file = dir.path() / "window-port";

    // None yet, or nothing but blanks: the port taken is kept, silently.
    for (const std::string before : {"", " \r\n"}) {
        // An empty string skips writing, so the first pass sees no file and the second a file of
        // blanks; both read as absent, and settling writes the port plus a newline and returns no
        // notice.
        if (!before.empty()) write(file, before);
        const PortFile found = read_port_file(file);
        EXPECT_EQ(found.kind, PortFile::Kind::absent);
        EXPECT_EQ(settle_port_file(file, found, 50123), "");
        EXPECT_EQ(read(file), "50123\n");
    }

    // A port that was taken by another program stays in the file.
    write(file, "8080\r\n");
    // A valid port is left untouched, CRLF included, and settling with 50123 neither rewrites it
    // nor returns a notice.
    PortFile found = read_port_file(file);
    ASSERT_EQ(found.kind, PortFile::Kind::port);
    EXPECT_EQ(found.port, 8080);
    EXPECT_EQ(settle_port_file(file, found, 50123), "");
    EXPECT_EQ(read(file), "8080\r\n");

    write(file, "Port: acht-null-acht-null");
    found = read_port_file(file);
    ASSERT_EQ(found.kind, PortFile::Kind::not_a_port);
    // The notice quotes the path, names the kept-aside copy with ".unreadable" appended, and gives
    // the port now used with its local URL; the original text moves to `kept_aside(file)` and the
    // file gets the new port.
    const std::string shown = "„" + file.string() + "“";
    EXPECT_EQ(settle_port_file(file, found, 50123),
              "Die Datei " + shown + " enthielt keine Portnummer von 1024 bis 65535; sie wurde als „" + file.string() +
                  ".unreadable“ aufbewahrt. Das Programm verwendet jetzt Port 50123 (http://127.0.0.1:50123) und hat "
                  "ihn in die Datei eingetragen. Soll es ein anderer sein, tragen Sie die Portnummer dort ein und "
                  "starten Sie das Programm neu.");
    EXPECT_EQ(read(kept_aside(file)), "Port: acht-null-acht-null");
    EXPECT_EQ(read(file), "50123\n");

    // A file longer than any port is no port either, and kept whole.
    const std::string long_text(5000, '1');
    // Five thousand digits read as no port, and the kept-aside copy must hold all of them, not a
    // truncated read.
    write(file, long_text);
    found = read_port_file(file);
    ASSERT_EQ(found.kind, PortFile::Kind::not_a_port);
    EXPECT_NE(settle_port_file(file, found, 50124), "");
    EXPECT_EQ(read(kept_aside(file)), long_text);
}

TEST(WindowPort, AFileThatCannotBeReadIsLeftAlone) {
    test::TempDir dir;
    // A folder where the file should be.
    const auto file = dir.path() / "window-port";
    // The inner folder makes the directory non-empty, and the final check confirms nothing under
    // it was removed or replaced.
    std::filesystem::create_directories(file / "inside");
    const PortFile found = read_port_file(file);
    ASSERT_EQ(found.kind, PortFile::Kind::unreadable);
    // The notice carries the system's reason in parentheses and says the port is used only this
    // time, since the file stays unchanged.
    const std::string notice = settle_port_file(file, found, 50125);
    EXPECT_TRUE(notice.starts_with("Die Datei „" + file.string() + "“ konnte nicht gelesen werden (")) << notice;
    EXPECT_TRUE(notice.ends_with(") und bleibt unverändert. Das Programm verwendet diesmal Port 50125 "
                                 "(http://127.0.0.1:50125).")) << notice;
    EXPECT_TRUE(std::filesystem::is_directory(file / "inside"));
}

}  // namespace
}  // namespace qz::app
