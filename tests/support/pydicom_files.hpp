// pydicom's test files and pydicom as an independent reader of DICOM files.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

namespace qz::test {

// The folder of pydicom's own test files, where the installed pydicom keeps them.
[[nodiscard]] const std::filesystem::path& pydicom_test_files();

// The Transfer Syntax UID in the meta header of each file, as pydicom reads it.
[[nodiscard]] std::vector<std::string> stored_transfer_syntaxes(const std::vector<std::filesystem::path>& files);

}  // namespace qz::test
