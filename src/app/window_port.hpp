// The port of the app window's page, kept in a file beside the settings so
// that the page's origin (which the practice portal must allow) stays the
// same from start to start. People write that file by hand, with whatever
// Windows tool is at hand: Notepad (UTF-8, perhaps with a byte-order mark),
// `echo 8080> window-port` (a trailing space or CRLF), PowerShell's
// `Set-Content`/`>` (UTF-16 with a byte-order mark). A file that holds no
// port is never overwritten: it is kept aside and the settings screen says so.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace qz::app {

// The port in the file's bytes: digits (1024–65535) between blanks and line
// ends, in UTF-8 with or without a byte-order mark or in UTF-16 with one.
[[nodiscard]] std::optional<int> port_from_file_text(std::string_view bytes);

struct PortFile {
    enum class Kind {
        absent,      // no file, or one with nothing but blanks in it
        port,        // `port` is the kept port
        not_a_port,  // it holds something else
        unreadable,  // it could not be read: `error`
    } kind = Kind::absent;
    int port = 0;
    std::string error;
};

[[nodiscard]] PortFile read_port_file(const std::filesystem::path& file);

// The name a file that held no port is kept under.
[[nodiscard]] std::filesystem::path kept_aside(const std::filesystem::path& file);

// After the server took `port` (another one than the file's, or the file
// had none): writes it into the file when the file had none; a file with
// something else is first renamed to `kept_aside(file)`, one that could not
// be read is left alone. What the user should know, in German, or an empty
// text.
[[nodiscard]] std::string settle_port_file(const std::filesystem::path& file, const PortFile& found, int port);

}  // namespace qz::app
