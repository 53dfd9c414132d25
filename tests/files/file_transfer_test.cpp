/*
 * Checks how files are copied and moved into a target folder and how old files are cleaned up.
 * `last_component` takes the final usable name of a path under native, Windows or POSIX rules.
 * `copy_file_to_dir`, `move_to_dir` and `move_files_to_dir` use that name in the target folder and
 * never overwrite an existing file. Instead they add a " (N)" suffix. A move copies the bytes
 * rather than moving the source when the source lies outside the given scanned folder or is a
 * link. Each fixture gets a fresh `TempDir`. The two cleanup wrappers pass the stored
 * `config::cleanup_guard()`, so the cleanup tests run the command the way the bridge does.
 */
#include "files/file_transfer.hpp"
#include "config/settings_folders.hpp"
#include "platform/support.hpp"
#include "support/os_texts.hpp"
#include "support/small_fs.hpp"
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <stop_token>

namespace qz::files {
namespace {

namespace fs = std::filesystem;

// The command as the bridge runs it: guarded by the stored settings.
std::expected<std::uint32_t, std::string> cleanup_old_files(const std::string& dir, std::uint32_t days) {
    // Callers pass only the folder and the day count; the guard always comes from the stored
    // settings.
    return qz::files::cleanup_old_files(dir, days, config::cleanup_guard());
}
std::expected<std::uint32_t, std::string> cleanup_old_files_at(const std::string& dir, std::uint32_t days,
                                                               std::chrono::system_clock::time_point now) {
    // Same as above, but with an injected current time so that file ages can be set exactly
    // relative to it.
    return qz::files::cleanup_old_files_at(dir, days, config::cleanup_guard(), now);
}
using namespace std::chrono;
using test::read_file;
using test::write_file;

TEST(LastComponent, TakesTheLastNamedComponent) {
    // Each pair holds an input path and its expected name, or nullopt when no usable component is
    // left. For example, "a/./b/." gives "b" because "." parts are skipped, while "a/.." gives
    // nullopt because its last part is "..".
    const std::pair<const char*, std::optional<std::string>> cases[] = {
        {"/a/b/study.zip", "study.zip"}, {"study.zip", "study.zip"}, {"a/b/", "b"},
        {"a/b//", "b"},                  {"a/./b/.", "b"},          {"/", std::nullopt},
        {"", std::nullopt},              {"a/..", std::nullopt},    {"..", std::nullopt},
        {".", std::nullopt},
        // A backslash separates on Windows only.
        {"a\\b", platform::kNativeRules == platform::PathRules::windows ? "b" : "a\\b"},
    };
    // Streaming the path into the failure message shows which row of the table failed.
    for (const auto& [path, name] : cases) EXPECT_EQ(last_component(path), name) << path;
}

TEST(LastComponent, WindowsPathsGiveTheirOwnNameNeverTheWholePath) {
    using platform::PathRules;
    // The rules are passed explicitly, so these Windows cases run on every platform. A bare drive,
    // a drive root, a colon that marks a stream, a reserved device name such as CON or nul.txt, a
    // trailing dot or space, and "?" all yield nullopt. "C:y.dcm" is drive-relative and still
    // names "y.dcm".
    const std::pair<const char*, std::optional<std::string>> cases[] = {
        {R"(C:\x\y.dcm)", "y.dcm"},        {"C:/x/y.dcm", "y.dcm"},          {R"(\\server\share\a.zip)", "a.zip"},
        {R"(a\b\)", "b"},                  {R"(a\..)", std::nullopt},         {"C:", std::nullopt},
        {R"(C:\)", std::nullopt},          {"C:y.dcm", "y.dcm"},              {R"(C:\x\a:stream)", std::nullopt},
        {R"(C:\x\CON)", std::nullopt},     {R"(C:\x\nul.txt)", std::nullopt}, {R"(C:\x\a.)", std::nullopt},
        {R"(C:\x\a )", std::nullopt},      {R"(C:\x\a?b)", std::nullopt},
    };
    for (const auto& [path, name] : cases) EXPECT_EQ(last_component(path, PathRules::windows), name) << path;
    // The same texts read by POSIX rules: a backslash is part of a name.
    EXPECT_EQ(last_component(R"(C:\x\y.dcm)", PathRules::posix), R"(C:\x\y.dcm)");
    // CON is only reserved under Windows rules; under POSIX it is an ordinary name.
    EXPECT_EQ(last_component("x/CON", PathRules::posix), "CON");
}

// Every file in `folder`, hidden ones included.
std::vector<std::string> listing(const fs::path& folder) {
    // `directory_iterator` does not recurse and does not skip dot files. Sorting lets the result
    // be compared with a fixed vector whatever order the directory returns.
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(folder)) names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

// Each test gets its own temporary folder, so the files of one test never affect another.
class Transfer : public ::testing::Test {
protected:
    test::TempDir dir;
};

// A returned path is the folder as given joined with the system's separator:
// compared as the same components, whatever the separators.
std::string generic(const std::expected<std::string, std::string>& path) {
    // An error becomes a readable string instead of being dereferenced, so a failed call shows its
    // message in the `EXPECT_EQ` mismatch.
    return path ? fs::path(*path).generic_string() : "error: " + path.error();
}
std::string generic(const fs::path& path) { return path.generic_string(); }

TEST_F(Transfer, CopyCreatesTheTargetFolderAndNeverReplacesASameNamedFile) {
    // Two media with the same layout: DICOM/IM1 on both.
    write_file(dir / "one/scan.dcm", "first");
    write_file(dir / "two/scan.dcm", "second");
    write_file(dir / "one/IM1", "first image");
    write_file(dir / "two/IM1", "second image");
    const fs::path dest = dir / "a/b/c";

    // The target a/b/c does not exist yet; the copy creates every missing level.
    EXPECT_EQ(generic(copy_file_to_dir((dir / "one/scan.dcm").string(), dest.string())), generic(dest / "scan.dcm"));
    // For a taken name, the suffix goes before the extension: "scan.dcm" becomes "scan (2).dcm".
    EXPECT_EQ(generic(copy_file_to_dir((dir / "two/scan.dcm").string(), dest.string())),
              generic(dest / "scan (2).dcm"));
    EXPECT_EQ(generic(copy_file_to_dir((dir / "one/IM1").string(), dest.string())), generic(dest / "IM1"));
    // A name without an extension gets the suffix at its end: "IM1" becomes "IM1 (2)".
    EXPECT_EQ(generic(copy_file_to_dir((dir / "two/IM1").string(), dest.string())), generic(dest / "IM1 (2)"));
    // Copying the same source again does not match it to the earlier copy; it takes the next free
    // number, "(3)".
    EXPECT_EQ(generic(copy_file_to_dir((dir / "two/IM1").string(), dest.string())), generic(dest / "IM1 (3)"));
    EXPECT_EQ(read_file(dest / "scan.dcm"), "first");
    EXPECT_EQ(read_file(dest / "scan (2).dcm"), "second");
    EXPECT_EQ(read_file(dest / "IM1"), "first image");
    EXPECT_EQ(read_file(dest / "IM1 (2)"), "second image");
    EXPECT_EQ(read_file(dir / "one/scan.dcm"), "first");  // the source stays
    // Exactly five entries are present, so no temporary file remains beside the copies.
    EXPECT_EQ(listing(dest), (std::vector<std::string>{"IM1", "IM1 (2)", "IM1 (3)", "scan (2).dcm", "scan.dcm"}));
}

TEST_F(Transfer, MoveNeverReplacesASameNamedFileAndRemovesTheSource) {
    write_file(dir / "in/x.zip", "new");
    write_file(dir / "history/x.zip", "old");
    // history/x.zip is taken, so the moved file becomes "x (2).zip" and the old one is kept.
    EXPECT_EQ(generic(move_to_dir((dir / "in/x.zip").string(), (dir / "history").string())),
              generic(dir / "history/x (2).zip"));
    EXPECT_EQ(read_file(dir / "history/x.zip"), "old");
    EXPECT_EQ(read_file(dir / "history/x (2).zip"), "new");
    EXPECT_FALSE(fs::exists(dir / "in/x.zip"));
}

TEST_F(Transfer, PlacedFilesCountFromTheDayTheyArrived) {
    // A CT from 2019 that failed today: it lands in the error folder, and a
    // clean-up with 90 days keeps it.
    const auto in_2019 = fs::file_time_type::clock::now() - days(2000);
    for (const char* name : {"moved.dcm", "copied.dcm"}) {
        write_file(dir / "cd" / name, "image");
        // The source's modification time is set about 2000 days in the past, far beyond the 90-day
        // retention used below.
        fs::last_write_time(dir / "cd" / name, in_2019);
    }
    // The five-second margin allows for coarse file-time resolution between this reading and the
    // placement.
    const auto before = fs::file_time_type::clock::now() - seconds(5);
    ASSERT_TRUE(move_to_dir((dir / "cd/moved.dcm").string(), (dir / "errors").string()));
    ASSERT_TRUE(copy_file_to_dir((dir / "cd/copied.dcm").string(), (dir / "errors").string()));
    // A placed file carries a fresh modification time, not the source's, for both the move and the
    // copy.
    EXPECT_GE(fs::last_write_time(dir / "errors/moved.dcm"), before);
    EXPECT_GE(fs::last_write_time(dir / "errors/copied.dcm"), before);
    // `value_or(99)` turns a cleanup error into a failed comparison rather than a thrown
    // exception.
    EXPECT_EQ(cleanup_old_files((dir / "errors").string(), 90).value_or(99), 0u);
    EXPECT_EQ(listing(dir / "errors"), (std::vector<std::string>{"copied.dcm", "moved.dcm"}));
}

TEST_F(Transfer, AFileAlreadyInTheTargetFolderStaysWhole) {
    write_file(dir / "d/x.dcm", "content");
    // The source is already in the target folder. The copy returns its own path, makes no " (2)"
    // file and leaves the content intact.
    EXPECT_EQ(generic(copy_file_to_dir((dir / "d/x.dcm").string(), (dir / "d").string())), generic(dir / "d/x.dcm"));
    EXPECT_EQ(read_file(dir / "d/x.dcm"), "content");
    // "d/." is recognised as the same folder. The returned path keeps the folder exactly as it was
    // spelled.
    EXPECT_EQ(generic(move_to_dir((dir / "d/x.dcm").string(), (dir / "d/.").string())), generic(dir / "d/./x.dcm"));
    EXPECT_EQ(read_file(dir / "d/x.dcm"), "content");
}

#ifndef _WIN32  // /dev/shm is Linux's second file system at hand
TEST_F(Transfer, MoveAcrossFileSystemsCopiesAndDeletes) {
    struct stat a{}, b{};
    // The test runs only when /dev/shm reports a different `st_dev` from the temp folder, which
    // means a real cross-device move.
    if (::stat("/dev/shm", &b) != 0 || ::stat(dir.path().c_str(), &a) != 0 || a.st_dev == b.st_dev) {
        GTEST_SKIP() << "no second file system here";
    }
    // Naming the source folder after the temp folder keeps it distinct. It lies outside `dir`, so
    // it is removed by hand at the end.
    const fs::path source_dir = fs::path("/dev/shm") / dir.path().filename();
    write_file(source_dir / "study.zip", "zip bytes");
    const auto moved = move_to_dir((source_dir / "study.zip").string(), (dir / "out").string());
    ASSERT_TRUE(moved) << moved.error();
    EXPECT_EQ(read_file(dir / "out/study.zip"), "zip bytes");
    EXPECT_FALSE(fs::exists(source_dir / "study.zip"));
    fs::remove_all(source_dir);
}
#endif

#ifndef _WIN32  // the links of these cases are Linux's
TEST_F(Transfer, AFileALinkLeadsToFromOutsideTheScannedFolderIsCopiedNotMoved) {
    // A CD whose folder link leads into a local archive of another patient.
    write_file(dir / "archive/other/IM1", "another patient");
    write_file(dir / "cd/DICOM/IM1", "this patient");
    write_file(dir / "archive/single.dcm", "linked file");
    fs::create_directory_symlink(dir / "archive/other", dir / "cd/LINKED");
    fs::create_symlink(dir / "archive/single.dcm", dir / "cd/single.dcm");
    const std::string scanned = (dir / "cd").string();
    const std::string history = (dir / "history").string();

    // The third argument is the scanned folder. IM1 is reached through a folder link that leads
    // out of it, so it is copied and the archive's file stays.
    EXPECT_EQ(generic(move_to_dir((dir / "cd/LINKED/IM1").string(), history, scanned)), generic(dir / "history/IM1"));
    EXPECT_EQ(read_file(dir / "archive/other/IM1"), "another patient");  // left in place
    EXPECT_EQ(read_file(dir / "history/IM1"), "another patient");
    // A file link pointing outside the scanned folder is treated the same way: its target's bytes
    // are copied.
    EXPECT_EQ(generic(move_to_dir((dir / "cd/single.dcm").string(), history, scanned)),
              generic(dir / "history/single.dcm"));
    EXPECT_EQ(read_file(dir / "archive/single.dcm"), "linked file");
    EXPECT_FALSE(fs::is_symlink(dir / "history/single.dcm"));  // the file's bytes, not the link
    // A file that lies in the scanned folder is moved, through any spelling of it.
    EXPECT_EQ(generic(move_to_dir((dir / "cd/DICOM/IM1").string(), history, (dir / "cd/./").string())),
              generic(dir / "history/IM1 (2)"));
    // A file inside the scanned folder is moved even when the folder is spelled "cd/./". It lands
    // as "IM1 (2)" because the first IM1 took the plain name.
    EXPECT_FALSE(fs::exists(dir / "cd/DICOM/IM1"));
    // The scanned folder itself reached through a link counts as what it is.
    write_file(dir / "cd/DICOM/IM2", "this patient too");
    fs::create_directory_symlink(dir / "cd", dir / "drive");
    // The scanned folder is given through the "drive" link. Resolved, it is cd itself, so IM2
    // under it is moved, not copied.
    EXPECT_TRUE(move_to_dir((dir / "drive/DICOM/IM2").string(), history, (dir / "drive").string()));
    EXPECT_FALSE(fs::exists(dir / "cd/DICOM/IM2"));
}

TEST_F(Transfer, OnlyAPlainFileIsMoved) {
    // A link inside the medium: its file's bytes are copied, the link and
    // its file stay (a moved relative link would point nowhere).
    write_file(dir / "cd/sub/real", "image");
    // The link target is relative, which is why moving the link itself would leave a link that
    // points nowhere.
    fs::create_symlink("sub/real", dir / "cd/L");
    const std::string history = (dir / "history").string();
    // Only the bytes reach history: the result is a plain file, while the link and its target stay
    // in place.
    EXPECT_EQ(generic(move_to_dir((dir / "cd/L").string(), history)), generic(dir / "history/L"));
    EXPECT_FALSE(fs::is_symlink(dir / "history/L"));
    EXPECT_EQ(read_file(dir / "history/L"), "image");
    EXPECT_TRUE(fs::is_symlink(dir / "cd/L"));
    EXPECT_EQ(read_file(dir / "cd/sub/real"), "image");
    // A folder or a FIFO is not moved at all.
    fs::create_directories(dir / "cd/folder/inner");
    // A FIFO is neither a plain file nor a folder; opening it for copying could block.
    ASSERT_EQ(::mkfifo((dir / "cd/fifo").c_str(), 0600), 0);
    for (const char* name : {"folder", "fifo"}) {
        const auto moved = move_to_dir((dir / "cd" / name).string(), history);
        ASSERT_FALSE(moved) << name;
        // The error text is the OS message followed by "(os error N)". Neither the source nor any
        // target entry is touched.
        EXPECT_EQ(moved.error(), "Invalid argument (os error 22)") << name;
        EXPECT_TRUE(fs::exists(dir / "cd" / name)) << name;
        EXPECT_FALSE(fs::exists(dir / "history" / name)) << name;
    }
}
#endif

// Many files into one folder: each placed by the rules of a single move,
// each failing alone, and a stop leaving the files not yet moved.
TEST_F(Transfer, ABatchMovePlacesEachFileOnItsOwn) {
    // The not-found text comes from the OS helper, so the expectation follows the platform's own
    // wording.
    const std::string missing = test::os_text(test::OsFailure::not_found);
    // This is the per-file error expected for files the batch never reached after a stop.
    const std::string stopped(kMoveCancelled);
    // Each row describes one batch. The outcome and left vectors run parallel to files.
    const struct {
        const char* name;
        std::vector<std::string> files;  // below the case's folder, in this order
        const char* within;              // below the case's folder; none when null
        bool stop_after_first;
        std::vector<std::string> outcome;  // "history/…" where placed, else the file's error
        std::vector<std::string> left;     // still where they were
    } cases[] = {
        {"a name taken", {"cd/IM1", "cd/IM2"}, "cd", false, {"history/IM1 (2)", "history/IM2"}, {}},
        {"a file outside the chosen folder", {"cd/IM1", "elsewhere/IM4"}, "cd", false,
         {"history/IM1", "history/IM4"}, {"elsewhere/IM4"}},
        {"a missing file among good ones", {"cd/IM1", "cd/gone", "cd/IM2"}, nullptr, false,
         {"history/IM1 (2)", missing, "history/IM2"}, {}},
        {"a name that is none", {"cd/IM1", "cd/..", "cd/IM2"}, "cd", false,
         {"history/IM1 (2)", "Ungültiger Dateiname", "history/IM2"}, {}},
        {"a stop in the middle", {"cd/IM1", "cd/IM2", "cd/IM3"}, "cd", true,
         {"history/IM1 (2)", stopped, stopped}, {"cd/IM2", "cd/IM3"}},
    };
    // Each case works below its own numbered subfolder, so the files of one case never clash with
    // another's.
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        const auto& c = cases[i];
        const fs::path base = dir / std::to_string(i);
        // Each file's content is its own relative name, so reading a placed file shows which
        // source it came from.
        for (const char* name : {"cd/IM1", "cd/IM2", "cd/IM3", "elsewhere/IM4"}) write_file(base / name, name);
        // A file of the study's first name is in the history already, but
        // for the case that sees the folder made.
        if (i != 1) write_file(base / "history/IM1", "there before");
        // Case 1 has no earlier history/IM1, so its IM1 keeps the plain name and the batch creates
        // the history folder.
        std::vector<std::string> files;
        for (const auto& f : c.files) files.push_back((base / f).string());
        std::stop_source stop;
        // The callback asks for the stop when it is first called. The stop case then expects only
        // the first file placed and the rest reported as cancelled.
        const common::Job job(stop.get_token(), [&](const json::Json&) {
            if (c.stop_after_first) stop.request_stop();
        });
        // With no within folder, no scanned-folder check applies, as in the missing-file case.
        const auto within = c.within ? std::optional((base / c.within).string()) : std::nullopt;

        // The result holds one entry per input path, in input order; one file's failure does not
        // end the batch.
        const auto placed = move_files_to_dir(files, (base / "history").string(), within, job);
        ASSERT_EQ(placed.size(), files.size()) << c.name;
        for (std::size_t f = 0; f < files.size(); ++f) {
            const std::string& want = c.outcome[f];
            // An outcome starting with "history/" means success: a path is set, no error is set,
            // and the content matches the source.
            if (want.starts_with("history/")) {
                ASSERT_TRUE(placed[f].path && !placed[f].error) << c.name << ": " << c.files[f];
                EXPECT_EQ(generic(fs::path(*placed[f].path)), generic(base / want)) << c.name;
                EXPECT_EQ(read_file(base / want), c.files[f]) << c.name;
                // A file outside the within folder is copied, so its source must still exist; any
                // other placed source must be gone.
                const bool stays = std::ranges::find(c.left, c.files[f]) != c.left.end();
                EXPECT_EQ(fs::exists(base / c.files[f]), stays) << c.name << ": " << c.files[f];
            } else {
                // On failure no path is returned, and the error text is compared exactly.
                EXPECT_FALSE(placed[f].path) << c.name << ": " << c.files[f];
                EXPECT_EQ(placed[f].error.value_or(""), want) << c.name << ": " << c.files[f];
            }
        }
        // Files the batch never reached keep their original content.
        for (const auto& f : c.left) EXPECT_EQ(read_file(base / f), f) << c.name << ": left " << f;
        if (i != 1) {
            // The file that was in history first is never overwritten by any case.
            EXPECT_EQ(read_file(base / "history/IM1"), "there before") << c.name;
        }
    }
}

TEST_F(Transfer, FailuresNameTheProblem) {
    const std::string dest = (dir / "made").string();
    // "/" has no usable last component. The copy reports this with its own text, which differs
    // from the move's text below.
    EXPECT_EQ(copy_file_to_dir("/", dest).error(), "Invalid filename");
    EXPECT_EQ(move_to_dir("a/..", dest).error(), "Ungültiger Dateiname");
    // The invalid name is caught before the target folder is created.
    EXPECT_FALSE(fs::exists(dest));

    const std::string missing = test::os_text(test::OsFailure::not_found);
    EXPECT_EQ(copy_file_to_dir((dir / "missing.dcm").string(), dest).error(), missing);
    // With a missing source, the copy has already created the target folder when it fails.
    EXPECT_TRUE(fs::is_directory(dest));
    EXPECT_EQ(move_to_dir((dir / "missing.dcm").string(), dest).error(), missing);
    // A failed move leaves nothing in the folder.
    EXPECT_TRUE(fs::is_empty(dest));

    write_file(dir / "blocker", "a file where a folder should be");
    write_file(dir / "x.dcm", "x");
    // "blocker" is a file, so creating "blocker/sub" below it fails with the OS not-a-directory
    // text.
    EXPECT_EQ(copy_file_to_dir((dir / "x.dcm").string(), (dir / "blocker/sub").string()).error(),
              test::os_text(test::OsFailure::not_a_directory));
}


TEST_F(Transfer, LongNamesCopyAndMoveAcrossFileSystems) {
    // This is a separate 16 MiB file system; the test is skipped with the helper's reason when
    // none can be made.
    test::SmallFileSystem other(16 << 20);
    if (!other.failure().empty()) GTEST_SKIP() << other.failure();
    // Each name is exactly `length` characters long, for example 96 'n' and ".zip" for 100. 255 is
    // the usual upper limit for a single name.
    for (const std::size_t length : {100, 242, 250, 255}) {
        const std::string name = std::string(length - 4, 'n') + ".zip";
        const std::string content = "bytes of " + std::to_string(length);
        write_file(dir / name, content);

        const auto copied = copy_file_to_dir((dir / name).string(), (dir / "copies").string());
        ASSERT_TRUE(copied) << length << ": " << copied.error();
        EXPECT_EQ(read_file(dir / "copies" / name), content) << length;

        // The move crosses into the other file system, so it must copy even a 255-character name
        // and then delete the source.
        const auto moved = move_to_dir((dir / name).string(), (other / "history").string());
        ASSERT_TRUE(moved) << length << ": " << moved.error();
        EXPECT_EQ(generic(moved), generic(other / "history" / name));
        EXPECT_EQ(read_file(other / "history" / name), content) << length;
        EXPECT_FALSE(fs::exists(dir / name)) << length;
    }
    // Exactly the four moved files remain; no temporary file is left behind on the target.
    EXPECT_EQ(listing(other / "history").size(), 4u);  // nothing left beside them
}

// Folders past the 260 characters of Windows' old limit, made by the copy or
// the move with every missing folder above them.
TEST_F(Transfer, IntoFoldersPastTheOldWindowsLimit) {
    fs::path deep = dir.path();
    // Five components of 60 characters each push the path far past 260.
    for (int i = 0; i < 5; ++i) deep /= std::string(60, static_cast<char>('a' + i));
    // This guard makes sure the path really is long, whatever length the temp folder has.
    ASSERT_GT(deep.native().size(), 300u);
    write_file(dir / "IM1.dcm", "one");
    const auto copied = copy_file_to_dir((dir / "IM1.dcm").string(), (deep / "copies").string());
    ASSERT_TRUE(copied) << copied.error();
    EXPECT_EQ(read_file(deep / "copies/IM1.dcm"), "one");

    const auto moved = move_to_dir((dir / "IM1.dcm").string(), (deep / "history").string());
    ASSERT_TRUE(moved) << moved.error();
    EXPECT_EQ(read_file(deep / "history/IM1.dcm"), "one");
    EXPECT_FALSE(fs::exists(dir / "IM1.dcm"));

    // Placed beside one already there, under a name of its own.
    write_file(dir / "IM1.dcm", "two");
    const auto beside = move_to_dir((dir / "IM1.dcm").string(), (deep / "history").string());
    ASSERT_TRUE(beside) << beside.error();
    // The name collision inside the deep folder still yields the " (2)" suffix before the
    // extension.
    EXPECT_EQ(read_file(deep / "history/IM1 (2).dcm"), "two");
}

TEST_F(Transfer, AFullDiskIsReportedAsSuchAndLeavesNothingBehind) {
    // 1 MiB fits on the small disk once, not twice.
    test::SmallFileSystem full(1536 << 10);
    if (!full.failure().empty()) GTEST_SKIP() << full.failure();
    const std::string big(1 << 20, 'z');
    write_file(dir / "study.zip", big);
    write_file(full / "in/study.zip", big);

    using Command = std::expected<std::string, std::string> (*)(const std::string&, const std::string&);
    const struct {
        const char* name;
        fs::path src;
        Command run;
    } cases[] = {
        {"copy from another disk", dir / "study.zip", copy_file_to_dir},
        {"move from another disk", dir / "study.zip",
         [](const std::string& src, const std::string& dest) { return move_to_dir(src, dest); }},
        {"copy on the same disk", full / "in/study.zip", copy_file_to_dir},
    };
    for (const auto& c : cases) {
        // The older same-named file is recreated each round, so every case meets a taken name.
        write_file(full / "out/study.zip", "older copy");
        const auto result = c.run(c.src.string(), (full / "out").string());
        ASSERT_FALSE(result) << c.name;
        // The full disk is reported with the OS's no-space text.
        EXPECT_EQ(result.error(), "No space left on device (os error 28)") << c.name;
        EXPECT_EQ(read_file(full / "out/study.zip"), "older copy") << c.name;
        // The listing holds only the older file, so neither a partial copy nor a numbered name is
        // left.
        EXPECT_EQ(listing(full / "out"), std::vector<std::string>{"study.zip"}) << c.name;
        // Whether the operation was a copy or a move, the source keeps its full content after the
        // failure.
        EXPECT_EQ(read_file(c.src), big) << c.name;  // the source stays whole
    }
}

class Cleanup : public ::testing::Test {
protected:
    // A fixed "now" makes every age exact: the cut-off is kNow minus the given days.
    static constexpr auto kNow = sys_days{2026y / 12 / 13} + 10h;

    // The file gets an age relative to kNow, not to the real clock.
    void file_aged(const fs::path& p, system_clock::duration age) {
        write_file(p, "x");
        set_mtime(p, kNow - age);
    }
    static void set_mtime(const fs::path& p, system_clock::time_point t) {
#ifdef _WIN32
        // Windows follows a link here; the links of these tests are Linux's.
        fs::last_write_time(p, file_clock::from_sys(time_point_cast<file_clock::duration>(t)));
#else
        const auto since = t.time_since_epoch();
        // The instant is split into whole seconds and a nanosecond remainder, as `timespec` needs.
        const auto secs = floor<seconds>(since);
        // `UTIME_OMIT` leaves the access time unchanged; only the modification time is set.
        const timespec times[2] = {{0, UTIME_OMIT},
                                   {static_cast<time_t>(secs.count()),
                                    static_cast<long>(duration_cast<nanoseconds>(since - secs).count())}};
        // `AT_SYMLINK_NOFOLLOW` dates a link itself rather than its target, which the link test
        // relies on.
        ASSERT_EQ(::utimensat(AT_FDCWD, p.c_str(), times, AT_SYMLINK_NOFOLLOW), 0) << p;
#endif
    }
    std::uint32_t clean(std::uint32_t days) {
        // A cleanup error is reported as a test failure and counts as zero deletions.
        auto n = cleanup_old_files_at(dir.path().string(), days, kNow);
        EXPECT_TRUE(n) << n.error();
        return n.value_or(0);
    }

    test::TempDir dir;
};

TEST_F(Cleanup, DeletesFilesStrictlyOlderThanTheCutOff) {
    file_aged(dir / "old.zip", days(31));
    // A file exactly at the cut-off is kept: only a file strictly older than 30 days goes.
    file_aged(dir / "exact.zip", days(30));
    file_aged(dir / "young.zip", days(29));
    file_aged(dir / "sub/deep/old.dcm", days(40));
    file_aged(dir / "keep/young.dcm", days(1));
    fs::create_directories(dir / "empty");

    // Two files are deleted: old.zip and sub/deep/old.dcm. Folders emptied by the cleanup are
    // removed but not counted.
    EXPECT_EQ(clean(30), 2u);
    EXPECT_FALSE(fs::exists(dir / "old.zip"));
    EXPECT_TRUE(fs::exists(dir / "exact.zip"));
    EXPECT_TRUE(fs::exists(dir / "young.zip"));
    EXPECT_FALSE(fs::exists(dir / "sub"));    // emptied folders go, uncounted
    EXPECT_FALSE(fs::exists(dir / "empty"));  // whatever their age
    EXPECT_TRUE(fs::exists(dir / "keep/young.dcm"));
    EXPECT_TRUE(fs::is_directory(dir.path()));  // never the folder itself
}

TEST_F(Cleanup, ZeroDaysDeletesEverythingModifiedBeforeNow) {
    // A file one nanosecond older than now is deleted with zero days; one dated exactly now stays.
    file_aged(dir / "a", nanoseconds(1));
    file_aged(dir / "b", seconds(0));
    EXPECT_EQ(clean(0), 1u);
    EXPECT_TRUE(fs::exists(dir / "b"));
}

TEST_F(Cleanup, LinksAreEntriesOfTheirOwnAndNeverFollowed) {
    test::TempDir outside;
    file_aged(outside / "precious.dcm", days(400));
    // The test is skipped with the helper's reason when this system cannot make a link.
    if (const auto why = test::make_link(outside.path(), dir / "old-link"); !why.empty()) GTEST_SKIP() << why;
    // The link's own time is set, not the time of the folder it points to.
    set_mtime(dir / "old-link", kNow - days(400));
    ASSERT_EQ(test::make_link(outside.path(), dir / "new-link"), "");

    // The single deletion is old-link itself; nothing beyond the link is entered.
    EXPECT_EQ(clean(30), 1u);
    EXPECT_FALSE(fs::is_symlink(dir / "old-link"));
    EXPECT_TRUE(fs::is_symlink(dir / "new-link"));
    EXPECT_TRUE(fs::exists(outside / "precious.dcm"));
}

TEST_F(Cleanup, AFileDatedInTheFutureCountsAsArrivingNow) {
    const auto real_now = system_clock::now();
    for (const char* name : {"next-year.dcm", "far-future.dcm"}) write_file(dir / name, "x");
    // This file is dated after the injected now.
    set_mtime(dir / "next-year.dcm", kNow + days(365));
    // This file is dated after even the real clock.
    set_mtime(dir / "far-future.dcm", real_now + days(36500));
    // With zero days nothing is deleted, because a future-dated file is treated as having just
    // arrived.
    EXPECT_EQ(clean(0), 0u);
    for (const char* name : {"next-year.dcm", "far-future.dcm"}) {
        // Given the current time: the retention period runs from today.
        const auto t = fs::last_write_time(dir / name);
        // The two checks bound the rewritten time to the last hour of the real clock.
        EXPECT_LE(t, fs::file_time_type::clock::now()) << name;
        EXPECT_GE(t, fs::file_time_type::clock::now() - hours(1)) << name;
    }
}

TEST_F(Cleanup, MissingFolderAndUnrepresentableCutOff) {
    // A missing folder is not an error: there is nothing to delete, so the count is 0.
    EXPECT_EQ(cleanup_old_files_at((dir / "missing").string(), 30, kNow).value(), 0u);
    file_aged(dir / "a", days(1));
    // The clock cannot go back eleven million years.
    const auto distant = cleanup_old_files_at(dir.path().string(), 4294967295u, kNow);
    ASSERT_FALSE(distant);
    EXPECT_EQ(distant.error(), "Zeitberechnung fehlgeschlagen");
    EXPECT_TRUE(fs::exists(dir / "a"));
    // The command itself uses the real clock.
    EXPECT_EQ(cleanup_old_files(dir.path().string(), 0).value(), 1u);
}

}  // namespace
}  // namespace qz::files
