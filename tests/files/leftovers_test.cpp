// Import folders, a DLX run's work folder and what killed runs left behind.
#include "files/import_folder.hpp"
#include "files/leftovers.hpp"
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <regex>

namespace qz::files {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono;
using test::write_file;

// Same listing helper as above: one level deep, dot files included, sorted.
std::vector<std::string> listing(const fs::path& folder) {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(folder)) names.push_back(e.path().filename().string());
    std::ranges::sort(names);
    return names;
}

TEST(ImportFolder, EachImportGetsANewFolderEvenInTheSameSecond) {
    test::TempDir dir;
    // A fixed timestamp puts all three calls in the same second.
    const std::time_t now = 1'800'000'000;
    const auto first = make_import_dir_at((dir / "downloads/new").string(), "CDROM", now);
    const auto second = make_import_dir_at((dir / "downloads/new").string(), "CDROM", now);
    const auto third = make_import_dir_at((dir / "downloads/new").string(), "CDROM", now);
    ASSERT_TRUE(first && second && third);
    const std::string name = fs::path(*first).filename().string();
    // The folder name is the timestamp as date_time followed by the label.
    EXPECT_TRUE(std::regex_match(name, std::regex(R"(\d{4}-\d\d-\d\d_\d\d-\d\d-\d\d_CDROM)"))) << name;
    // A folder name already taken in the same second gets "-2", then "-3".
    EXPECT_EQ(fs::path(*second).filename().string(), name + "-2");
    EXPECT_EQ(fs::path(*third).filename().string(), name + "-3");
    EXPECT_EQ(listing(dir / "downloads/new").size(), 3u);
    // The new import folder starts out empty.
    EXPECT_TRUE(fs::is_empty(*first));
}

TEST(ImportFolder, ALabelMustBeOneSafeName) {
    test::TempDir dir;
    // Rejected labels: empty, "." or "..", a separator, 101 characters, and an embedded NUL that
    // the length-3 string keeps.
    const std::string cases[] = {"", ".", "..", "a/b", "../x", std::string(101, 'x'), std::string("a\0b", 3)};
    for (const auto& label : cases) {
        const auto made = make_import_dir((dir / "p").string(), label);
        ASSERT_FALSE(made) << label;
        EXPECT_TRUE(made.error().starts_with("Ungültiger Name für einen Importordner: \"")) << made.error();
    }
    // A rejected label means not even the parent folder is created.
    EXPECT_FALSE(fs::exists(dir / "p"));
    // 100 characters is the longest accepted label.
    EXPECT_TRUE(make_import_dir((dir / "p").string(), std::string(100, 'x')));
}

TEST(ImportFolder, AParentThatCannotHoldFoldersSaysSo) {
    test::TempDir dir;
    write_file(dir / "blocker", "a file");
    // The parent path is a file, so no folder can be made below it; the error names the parent.
    const auto made = make_import_dir((dir / "blocker").string(), "CD");
    ASSERT_FALSE(made);
    EXPECT_TRUE(made.error().starts_with("Importordner in " + (dir / "blocker").string() +
                                         " konnte nicht angelegt werden: "))
        << made.error();
}

TEST(LeftoverNames, OnlyOurOwnShapes) {
    EXPECT_TRUE(is_run_folder_name("run-mbx3k2a1-4fz9qa"));
    EXPECT_TRUE(is_temporary_name(".qz-part-1234-0"));
    EXPECT_TRUE(is_temporary_name(".dlx-h-0123.zip.0123456789abcdef.part"));
    EXPECT_TRUE(is_settings_temporary_name("config.json.tmp-77-3"));
    // A run folder name is "run-" followed by exactly two non-empty parts. An uppercase letter, a
    // third part or a prefix before "run" rejects it.
    for (const char* other : {"run-", "run-a", "run-A-b", "run-a-b-c", "xrun-a-b", "dlx-tmp"}) {
        EXPECT_FALSE(is_run_folder_name(other)) << other;
    }
    // A temporary name starts with a dot and is either ".qz-part-<digits>-<digits>" or a name
    // followed by 16 lowercase hex digits and ".part".
    for (const char* other : {"IM1", "x.part", ".x.part", ".x.0123456789abcdeg.part", "a.0123456789abcdef.part",
                              ".qz-part-", ".qz-part-1-x", "qz-part-1-2"}) {
        EXPECT_FALSE(is_temporary_name(other)) << other;
    }
    // Only config.json with a ".tmp-N-M" ending counts; other files' tmp names do not.
    for (const char* other : {"config.json", "config.json.unreadable", "sendlog.jsonl.tmp-1-2", "config.json.tmp-"}) {
        EXPECT_FALSE(is_settings_temporary_name(other)) << other;
    }
}

class Leftovers : public ::testing::Test {
protected:
    static void age(const fs::path& p, system_clock::duration by) {
        // Ages here are set relative to the real clock, which the sweep also receives.
        fs::last_write_time(p, fs::file_time_type::clock::now() - by);
    }
    test::TempDir dir;
};

TEST_F(Leftovers, ARunFolderGoesWholeAndNothingALinkLeadsTo) {
    const fs::path run = dir / "tmp/dlx-tmp/run-mbx3k2a1-4fz9qa";
    write_file(run / "dlx-1.2.3.zip", "zip");
    write_file(run / "h-abc/DICOMDIR", "index");
    write_file(run / "h-abc/report.pdf", "not an image");
    write_file(run / "h-abc/.qz-part-12-0", "half an image");
    write_file(dir / "elsewhere/precious.dcm", "someone's");
    // A link inside the run folder leads out of it; removing the run must delete the link, not
    // what it leads to.
    fs::create_directory_symlink(dir / "elsewhere", run / "h-abc/link");

    const fs::path work = dir / "tmp/dlx-tmp";
    const auto removed = remove_run_dir_in(run.string(), work);
    ASSERT_TRUE(removed) << removed.error();
    // The count is four files plus the link; folders are not counted.
    EXPECT_EQ(*removed, 5u);  // four files and the link
    EXPECT_FALSE(fs::exists(run));
    EXPECT_TRUE(fs::is_empty(dir / "tmp/dlx-tmp"));
    EXPECT_EQ(test::read_file(dir / "elsewhere/precious.dcm"), "someone's");
    // Removing an already-removed run folder succeeds with 0.
    EXPECT_EQ(remove_run_dir_in(run.string(), work).value_or(99), 0u);  // gone already: nothing to do

    // Only a folder of the run shape directly in the configured work folder,
    // never a link, never another "dlx-tmp" nor one a link leads elsewhere.
    write_file(dir / "tmp/other/run-a-b/IM1", "x");
    // "studies" lies in the work folder but does not match the run shape.
    write_file(dir / "tmp/dlx-tmp/studies/IM1", "x");
    fs::create_directory_symlink(dir / "elsewhere", dir / "tmp/dlx-tmp/run-c-d");
    write_file(dir / "elsewhere2/dlx-tmp/run-e-f/IM1", "x");
    write_file(dir / "victim/run-g-h/IM1", "x");
    fs::create_directories(dir / "x");
    fs::create_directory_symlink(dir / "victim", dir / "x/dlx-tmp");
    // Each path is refused: a wrong parent, a wrong shape, a link named like a run, another folder
    // named dlx-tmp, and a dlx-tmp reached through a link.
    for (const fs::path& refused : {dir / "tmp/other/run-a-b", dir / "tmp/dlx-tmp/studies", dir / "tmp/dlx-tmp/run-c-d",
                                    dir / "elsewhere2/dlx-tmp/run-e-f", dir / "x/dlx-tmp/run-g-h"}) {
        const auto n = remove_run_dir_in(refused.string(), work);
        ASSERT_FALSE(n) << refused;
        // The error names the refused path, and nothing below it is deleted.
        EXPECT_EQ(n.error(), "Kein Arbeitsordner eines DLX-Imports: " + refused.string());
    }
    EXPECT_TRUE(fs::exists(dir / "tmp/other/run-a-b/IM1"));
    EXPECT_TRUE(fs::exists(dir / "tmp/dlx-tmp/studies/IM1"));
    EXPECT_TRUE(fs::exists(dir / "elsewhere/precious.dcm"));
    EXPECT_TRUE(fs::exists(dir / "elsewhere2/dlx-tmp/run-e-f/IM1"));
    EXPECT_TRUE(fs::exists(dir / "victim/run-g-h/IM1"));
    // Without a configured work folder nothing is a run folder.
    EXPECT_FALSE(remove_run_dir_in((dir / "elsewhere2/dlx-tmp/run-e-f").string(), std::nullopt));
}

TEST_F(Leftovers, TheSweepTakesOnlyOurOwnShapesInOurOwnFolders) {
    const fs::path download = dir / "downloads";
    const fs::path work = dir / "tmp/dlx-tmp";
    const fs::path settings = dir / "settings";
    const fs::path import = download / "2026-12-01_09-00-00_CD/DICOM";
    // What a killed run left, long ago.
    const fs::path swept[] = {import / ".IM1.0123456789abcdef.part", import / ".qz-part-12-3",
                              download / ".dlx-1.2.3.zip.fedcba9876543210.part", settings / "config.json.tmp-5-0"};
    // Our shapes, but young (a second instance may be at work), and other names.
    const fs::path kept[] = {import / ".IM2.0123456789abcdef.part", import / "IM1", import / "old.part",
                             download / "dlx-1.2.3.zip", settings / "config.json", settings / "sendlog.jsonl.tmp-5-0",
                             work / "run-new-1/h-abc/IM1", work / "notes/.qz-part-1-1", dir / "elsewhere/.qz-part-9-9",
                             work / "run-kept-1/dlx-1.2.4.zip"};
    for (const auto& p : swept) write_file(p, "x");
    for (const auto& p : kept) write_file(p, "x");
    write_file(work / "run-old-1/h-abc/IM1", "x");
    write_file(work / "run-old-1/h-abc/DICOMDIR", "x");
    // Two hours is enough age for the swept leftovers.
    for (const auto& p : swept) age(p, hours(2));
    // Old files are kept when their names are not our temporary shapes, or when they lie outside
    // our folders.
    for (const fs::path& p : {import / "IM1", import / "old.part", settings / "sendlog.jsonl.tmp-5-0",
                              dir / "elsewhere/.qz-part-9-9"}) {
        age(p, days(30));
    }
    // The run folders and their contents are aged three days.
    for (const fs::path& p : {work / "run-old-1/h-abc/IM1", work / "run-old-1/h-abc/DICOMDIR", work / "run-old-1/h-abc",
                              work / "run-old-1", work / "run-new-1", work / "notes", work / "run-kept-1/dlx-1.2.4.zip",
                              work / "run-kept-1"}) {
        age(p, days(3));
    }
    // A link out of our folders is never followed.
    fs::create_directory_symlink(dir / "elsewhere", download / "link");
    // A link named in the run shape stays a link after the sweep.
    fs::create_directory_symlink(dir / "elsewhere", work / "run-link-1");

    // The fields are given in order: download, work and settings folders.
    const WorkFolders folders{download, work, settings};
    // The sweep is given the real clock's now, matching the ages set above.
    EXPECT_EQ(sweep_leftovers_in(folders, system_clock::now()), 5u);
    for (const auto& p : swept) EXPECT_FALSE(fs::exists(p)) << p;
    for (const auto& p : kept) EXPECT_TRUE(fs::exists(p)) << p;
    EXPECT_FALSE(fs::exists(work / "run-old-1"));
    EXPECT_TRUE(fs::is_symlink(work / "run-link-1"));
}

}  // namespace
}  // namespace qz::files
