/*
 * Tests for remove_extracted_files, which takes a study folder and a list of paths, deletes the
 * listed files that lie inside that folder, then removes the folders that the deletion left empty,
 * and returns how many files it removed. Each case builds a tree on disk, runs the call and
 * compares what is left.
 */
#include "files/remove_extracted.hpp"
#include "platform/support.hpp"
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>

#include <algorithm>

namespace qz::files {
namespace {

namespace fs = std::filesystem;
using test::write_file;

// Every path below `root`, relative and sorted.
std::vector<std::string> tree(const fs::path& root) {
    std::vector<std::string> out;
    for (const auto& e : fs::recursive_directory_iterator(root)) out.push_back(e.path().lexically_relative(root).generic_string());
    // Sorting makes the comparison independent of the order the directory iterator yields entries.
    std::ranges::sort(out);
    return out;
}

TEST(RemoveExtracted, RemovesExactlyTheListedFilesAndTheFoldersThisEmptied) {
    test::TempDir dir;
    const fs::path work = dir / "work";
    const fs::path study = work / "run" / "study";
    for (const char* f : {"DICOMDIR", "A/1.dcm", "A/2.dcm", "B/C/3.dcm", "B/readme.txt", "D/4.dcm"}) {
        write_file(study / f, "x");
    }
    write_file(work / "run" / "dlx-1.zip", "zip");
    write_file(work / "earlier.zip", "zip");
    write_file(dir / "victim.txt", "keep");
    fs::create_directories(study / "E");  // an empty folder the extraction made: not ours to judge
    // Wine makes no symbolic links: there the case runs without the one out.
    const std::string no_link = test::make_link(dir.path(), study / "up");

    // Only the first four lie inside the study; missing.dcm does not exist, and the folders, the
    // study itself and the empty path are not files to delete.
    const std::vector<std::string> files = {
        (study / "A/1.dcm").string(),  (study / "A/2.dcm").string(), (study / "B/C/3.dcm").string(),
        (study / "D/4.dcm").string(),  (study / "missing.dcm").string(),
        // Outside the study's folder, or through a link out of it: left alone.
        (work / "earlier.zip").string(), (study / "../dlx-1.zip").string(), (study / "up/victim.txt").string(),
        (dir / "victim.txt").string(), (study / "A").string(), study.string(), "",
    };
    const auto removed = remove_extracted_files(study.string(), files);
    ASSERT_TRUE(removed) << removed.error();
    // The four counted are 1.dcm, 2.dcm, 3.dcm and 4.dcm.
    EXPECT_EQ(*removed, 4u);
    // A, B/C and D vanish because this call emptied them; B keeps readme.txt; E stays although
    // empty.
    std::vector<std::string> left{"victim.txt", "work", "work/earlier.zip", "work/run",
                                  "work/run/dlx-1.zip", "work/run/study",
                                  "work/run/study/B", "work/run/study/B/readme.txt",
                                  "work/run/study/DICOMDIR", "work/run/study/E"};
    // An empty result means the link was made, and it survives because it is not a listed file.
    if (no_link.empty()) left.push_back("work/run/study/up");
    EXPECT_EQ(tree(dir.path()), left);
}

TEST(RemoveExtracted, AStudyFolderLeftEmptyGoesToo) {
    test::TempDir dir;
    const fs::path run = dir / "run";
    write_file(run / "study/S1/1.dcm", "x");
    write_file(run / "study/2.dcm", "x");
    EXPECT_EQ(remove_extracted_files((run / "study").string(),
                                     {(run / "study/S1/1.dcm").string(), (run / "study/2.dcm").string()}),
              2u);
    // Once its last files go, the study folder itself is removed, but not its parent.
    EXPECT_FALSE(fs::exists(run / "study"));
    EXPECT_TRUE(fs::exists(run));
    // With no files, only an empty folder itself is removed.
    EXPECT_EQ(remove_extracted_files(run.string(), {}), 0u);
    EXPECT_FALSE(fs::exists(run));
    // A root that does not exist yields zero rather than an error.
    EXPECT_EQ(remove_extracted_files((dir / "gone").string(), {(dir / "gone/x").string()}), 0u);
    EXPECT_EQ(remove_extracted_files("", {}), 0u);
    // An empty root path removes nothing, so the temp folder survives.
    EXPECT_TRUE(fs::exists(dir.path()));
}

}  // namespace
}  // namespace qz::files
