// Folders that an age-based clean-up must never run in.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

namespace qz::files {

// The folders a clean-up must keep out of, as the settings name them.
struct KeptFolders {
    std::filesystem::path settings;  // the settings folder
    std::optional<std::string> download_dir;
    std::optional<std::string> tmp_dir;
};

// Why `dir` must not be cleaned up, naming it, or nothing when it may be: a
// root ("/", the root of a mounted drive), the user's home folder, the
// settings folder `settings` and every folder that holds it. Folders are
// compared as the file system identifies them, so links, "..", trailing
// separators and other spellings of the same folder are caught as well. A
// folder that does not exist is none of these.
[[nodiscard]] std::optional<std::string> cleanup_refusal(const std::string& dir, const std::filesystem::path& settings);

// Why `dir` must not be a history or error folder beside the folders
// `kept`, or nothing when it may be: everything `cleanup_refusal` names, a
// relative path (it would depend on the working folder), and a folder that
// is or holds the download or the temporary folder, whose stored studies the
// clean-up would delete, or lies in the DLX work folder below either.
// Folders compare as the file system identifies them where both exist, else
// by their absolute spelling (case aside on Windows).
[[nodiscard]] std::optional<std::string> retention_refusal(const std::string& dir, const KeptFolders& kept);

}  // namespace qz::files
