#include "files/media_scan.hpp"
#include "bridge/media_readers.hpp"
#include "support/pydicom_files.hpp"
#include "support/recording_job.hpp"
#include "support/deep_tree.hpp"
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>

#include <sys/inotify.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <map>
#include <set>

namespace qz::files {
namespace {

namespace fs = std::filesystem;

// The command as the bridge runs it, with dicom/'s readers.
std::expected<ScanResult, std::string> scan_media_for_dicom(const std::string& path,
                                                           const common::Job& job = common::Job::none()) {
    return qz::files::scan_media_for_dicom(path, bridge::media_readers(), job);
}

const fs::path kPydicomFiles = test::pydicom_test_files();

std::string dicom_bytes(std::size_t size = 200) {
    std::string s(size, '\0');
    s.replace(128, 4, "DICM");
    return s;
}

std::vector<std::string> names(const std::vector<ScanEntry>& entries) {
    std::vector<std::string> out;
    for (const auto& e : entries) out.push_back(e.name);
    return out;
}

// The order the scan must produce, by a plain recursive walk of the listing.
void expected_order(const fs::path& dir, std::vector<std::string>& out) {
    for (const auto& entry : fs::directory_iterator(dir)) {
        if (entry.is_directory()) {
            expected_order(entry.path(), out);
        } else {
            out.push_back(entry.path().string());
        }
    }
}

TEST(MediaScan, FindsFilesByTheirMarkerAndSkipsTheExcludedExtensions) {
    test::TempDir dir;
    const struct {
        std::string name;
        std::string content;
        bool listed;
    } files[] = {
        {"IMG0001.DCM", dicom_bytes(), true},
        {"DICOM/ST1/SE1/IM1", dicom_bytes(), true},
        {".hidden/.IM2", dicom_bytes(), true},
        {"images.zip/IM3", dicom_bytes(), true},  // a folder with an excluded extension
        {"noext.", dicom_bytes(), true},
        {"exact132", dicom_bytes(132), true},
        {"short131", dicom_bytes(132).substr(0, 131), false},
        {"report.PDF", dicom_bytes(), false},
        {"scan.Jpeg", dicom_bytes(), false},
        {"notes.txt", dicom_bytes(), false},
        {"inner.zip", dicom_bytes(), false},
        {"no_preamble.dcm", "DICM" + std::string(200, '\0'), false},
        {"lowercase.dcm", std::string(128, '\0') + "dicm" + std::string(10, '\0'), false},
        {"empty", "", false},
    };
    for (const auto& f : files) test::write_file(dir / f.name, f.content);

    const auto found = scan_media_for_dicom(dir.path().string());
    ASSERT_TRUE(found);
    std::vector<std::string> listed;
    for (const auto& f : files) {
        if (f.listed) listed.push_back(fs::path(f.name).filename().string());
    }
    auto got = names(found->files);
    std::sort(got.begin(), got.end());
    std::sort(listed.begin(), listed.end());
    EXPECT_EQ(got, listed);
    for (const auto& e : found->files) {
        EXPECT_TRUE(e.path.starts_with(dir.path().string() + "/")) << e.path;
        EXPECT_EQ(e.size, fs::file_size(e.path)) << e.path;
    }
}

TEST(MediaScan, RealMediaTreeInDepthFirstListingOrder) {
    const fs::path media = kPydicomFiles / "dicomdirtests";
    const auto found = scan_media_for_dicom(media.string());
    ASSERT_TRUE(found);
    std::vector<std::string> order;
    expected_order(media, order);
    // Only the two README files carry no marker.
    std::erase_if(order, [](const std::string& p) { return p.ends_with("README.txt") || p.ends_with("/README"); });
    std::vector<std::string> got;
    for (const auto& e : found->files) got.push_back(e.path);
    EXPECT_EQ(got, order);
    EXPECT_TRUE(std::count(got.begin(), got.end(), (media / "DICOMDIR").string()) == 1);
    EXPECT_EQ(json::encode(found->files.front()).begin().key(), "path");
    EXPECT_EQ(json::encode(*found).dump().substr(0, 10), R"({"files":[)");
    EXPECT_TRUE(found->unreadable.empty());
}

TEST(MediaScan, LinksBackToAParentDoNotLoop) {
    test::TempDir dir;
    test::write_file(dir / "a/b/IM1", dicom_bytes());
    fs::create_directory_symlink(dir.path(), dir / "a/b/up");
    fs::create_directory_symlink(dir / "a", dir / "a/b/side");
    const auto found = scan_media_for_dicom(dir.path().string());
    ASSERT_TRUE(found);
    EXPECT_EQ(names(found->files), std::vector<std::string>{"IM1"});
}

TEST(MediaScan, PathsThatAreNoFolders) {
    test::TempDir dir;
    test::write_file(dir / "IM1", dicom_bytes());
    EXPECT_EQ(scan_media_for_dicom((dir / "IM1").string()).value(), ScanResult{});
    EXPECT_EQ(scan_media_for_dicom((dir / "missing").string()).error(),
              "Path does not exist: " + (dir / "missing").string());
    EXPECT_EQ(scan_media_for_dicom("").error(), "Path does not exist: ");
}

TEST(MediaScan, NamesThatAreNotTextStillCount) {
    test::TempDir dir;
    test::write_file(dir / "M\xFCller", dicom_bytes());
    const auto found = scan_media_for_dicom(dir.path().string());
    ASSERT_TRUE(found);
    ASSERT_EQ(found->files.size(), 1u);
    EXPECT_EQ(found->files.at(0).name, "");
    EXPECT_EQ(found->files.at(0).path, dir.path().string() + "/M\xEF\xBF\xBDller");
}

// Each folder is walked once, however many links lead to it: a stick's
// "LATEST" link beside the folder it names, links into a cycle, and links
// that fan out (two in each folder to the next, 2^16 ways to the last).
TEST(MediaScan, EachFileOnceWhateverLinksLeadToIt) {
    test::TempDir dir;
    test::write_file(dir / "stick/DICOM/S1/IM1", dicom_bytes());
    test::write_file(dir / "stick/DICOM/S1/IM2", dicom_bytes());
    fs::create_directory_symlink("DICOM", dir / "stick/LATEST");
    fs::create_directory_symlink("../..", dir / "stick/DICOM/S1/top");

    constexpr int kLevels = 16;
    for (int i = 0; i <= kLevels; ++i) fs::create_directories(dir / "fan" / ("d" + std::to_string(i)));
    for (int i = 0; i < kLevels; ++i) {
        const fs::path next = dir / "fan" / ("d" + std::to_string(i + 1));
        fs::create_directory_symlink(next, dir / "fan" / ("d" + std::to_string(i)) / "x");
        fs::create_directory_symlink(next, dir / "fan" / ("d" + std::to_string(i)) / "y");
    }
    test::write_file(dir / "fan" / ("d" + std::to_string(kLevels)) / "IM3", dicom_bytes());

    for (const auto& [root, expected] : {std::pair{dir / "stick", std::vector<std::string>{"IM1", "IM2"}},
                                         std::pair{dir / "fan/d0", std::vector<std::string>{"IM3"}}}) {
        const auto found = scan_media_for_dicom(root.string());
        ASSERT_TRUE(found) << found.error();
        auto got = names(found->files);
        std::sort(got.begin(), got.end());
        EXPECT_EQ(got, expected) << root;
        EXPECT_TRUE(found->unreadable.empty()) << root;
    }
}

// A tree deeper than a whole path can name (PATH_MAX): the files at its
// bottom are found like any others.
TEST(MediaScan, FilesBelowTheLongestPathAreFound) {
    test::TempDir dir;
    const fs::path root = dir / "deep";
    struct Removed {
        fs::path root;
        ~Removed() { (void)test::remove_deep_tree(root); }
    } removed{root};
    const auto bottom = test::make_deep_tree(root, 5000, {{"IM1", dicom_bytes()}, {"notes.txt", dicom_bytes()}});
    ASSERT_TRUE(bottom) << bottom.error();
    ASSERT_GT(bottom->native().size(), 4096u);
    test::write_file(root / "IM0", dicom_bytes());
    const auto found = scan_media_for_dicom(root.string());
    ASSERT_TRUE(found) << found.error();
    EXPECT_TRUE(found->unreadable.empty()) << found->unreadable.front().path.substr(0, 100) << " " << found->unreadable.front().reason;
    std::vector<std::string> paths;
    for (const auto& f : found->files) paths.push_back(f.path);
    std::sort(paths.begin(), paths.end());
    EXPECT_EQ(paths, (std::vector<std::string>{(root / "IM0").string(), (*bottom / "IM1").string()}));
}

// What cannot be looked into is named with the system's reason, never
// passed over in silence; a link to nothing holds nothing to lose.
TEST(MediaScan, PlacesThatCannotBeReadAreReported) {
    test::TempDir dir;
    test::write_file(dir / "IM1", dicom_bytes());
    fs::create_symlink("loop-b", dir / "loop-a");
    fs::create_symlink("loop-a", dir / "loop-b");
    fs::create_symlink("missing", dir / "dangling");
    const auto found = scan_media_for_dicom(dir.path().string());
    ASSERT_TRUE(found) << found.error();
    EXPECT_EQ(names(found->files), std::vector<std::string>{"IM1"});
    auto unreadable = found->unreadable;
    std::sort(unreadable.begin(), unreadable.end(), [](const auto& a, const auto& b) { return a.path < b.path; });
    const std::string loop = "Too many levels of symbolic links (os error 40)";
    EXPECT_EQ(unreadable, (std::vector<Unreadable>{{(dir / "loop-a").string(), loop}, {(dir / "loop-b").string(), loop}}));
}

// Only regular files are opened, also through links: opening a FIFO releases a
// writer waiting on it, and a device node is no file on the medium.
TEST(MediaScan, OnlyRegularFilesAreOpened) {
    test::TempDir dir;
    test::TempDir elsewhere;
    test::write_file(dir / "IM1", dicom_bytes());
    test::write_file(elsewhere / "IM2", dicom_bytes());
    fs::create_symlink(elsewhere / "IM2", dir / "link-to-IM2");
    ASSERT_EQ(::mkfifo((dir / "pipe").c_str(), 0600), 0);
    ASSERT_EQ(::mknod((dir / "zero").c_str(), S_IFCHR | 0600, ::makedev(1, 5)), 0) << "needs root";
    fs::create_symlink(dir / "pipe", dir / "link-to-pipe");
    fs::create_symlink(dir / "zero", dir / "link-to-zero");
    const int sock = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un address{.sun_family = AF_UNIX};
    const std::string socket_path = (dir / "socket").string();
    std::copy(socket_path.begin(), socket_path.end(), address.sun_path);
    ASSERT_EQ(::bind(sock, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    ASSERT_EQ(::listen(sock, 1), 0);

    // Every open in the folder is queued as an event before open() returns.
    const int watch = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    ASSERT_GE(watch, 0);
    ASSERT_GE(::inotify_add_watch(watch, dir.path().c_str(), IN_OPEN), 0);
    const auto found = scan_media_for_dicom(dir.path().string());
    std::set<std::string> opened;
    alignas(inotify_event) char events[8192];
    for (ssize_t n; (n = ::read(watch, events, sizeof events)) > 0;) {
        for (char* p = events; p < events + n; p += sizeof(inotify_event) + reinterpret_cast<inotify_event*>(p)->len) {
            const auto* event = reinterpret_cast<inotify_event*>(p);
            if (event->len > 0) opened.insert(event->name);
        }
    }
    ::close(watch);
    ::close(sock);

    ASSERT_TRUE(found);
    auto got = names(found->files);
    std::sort(got.begin(), got.end());
    EXPECT_EQ(got, (std::vector<std::string>{"IM1", "link-to-IM2"}));
    EXPECT_EQ(opened, std::set<std::string>{"IM1"});  // the link's target lies elsewhere
}

// A tree of `count` files, every fifth one DICOM and every seventh a .txt.
std::size_t make_tree(const fs::path& dir, int count) {
    std::size_t dicom = 0;
    for (int i = 0; i < count; ++i) {
        const bool marked = i % 5 == 0;
        const std::string name = "IM" + std::to_string(i) + (i % 7 == 0 ? ".txt" : "");
        test::write_file(dir / ("D" + std::to_string(i % 6)) / ("S" + std::to_string(i % 3)) / name,
                         marked ? dicom_bytes() : std::string(140, 'x'));
        if (marked && i % 7 != 0) ++dicom;
    }
    return dicom;
}

// Reports count up, and the last one has every file met and every DICOM
// file found (large enough for the marker test to run on several threads).
TEST(MediaScanJob, ReportsFilesExaminedAndFound) {
    test::TempDir dir;
    const std::size_t dicom = make_tree(dir.path(), 1200);
    test::RecordingJob job;
    const auto found = scan_media_for_dicom(dir.path().string(), job.job());
    ASSERT_TRUE(found) << found.error();
    EXPECT_EQ(found->files.size(), dicom);

    const auto events = job.events();
    ASSERT_FALSE(events.empty());
    std::size_t examined = 0, seen = 0;
    for (const auto& e : events) {
        EXPECT_EQ(e.at("stage"), "scan");
        EXPECT_GE(e.at("examined").get<std::size_t>(), examined);
        EXPECT_GE(e.at("found").get<std::size_t>(), seen);
        examined = e.at("examined").get<std::size_t>();
        seen = e.at("found").get<std::size_t>();
    }
    EXPECT_EQ(examined, 1200u);
    EXPECT_EQ(seen, dicom);
}

// Stopped at its first report, or before it began, the scan fails.
TEST(MediaScanJob, AStopEndsTheScan) {
    test::TempDir dir;
    make_tree(dir.path(), 50);
    for (const bool before : {false, true}) {
        SCOPED_TRACE(before);
        test::RecordingJob job([](const json::Json&) { return true; });
        if (before) job.request_stop();
        EXPECT_EQ(scan_media_for_dicom(dir.path().string(), job.job()),
                  std::unexpected(std::string("Durchsuchen abgebrochen")));
        const auto events = job.events();
        if (before) {
            EXPECT_TRUE(events.empty());
        } else {
            ASSERT_EQ(events.size(), 1u);
            EXPECT_EQ(events[0], (json::Json{{"stage", "scan"}, {"examined", 1}, {"found", 0}}));
        }
    }
}

// A walk through folders and links to folders that holds no file at all
// still looks at the stop request, though no file is ever met to ask it.
TEST(MediaScanJob, AStopEndsAWalkThroughFoldersWithoutFiles) {
    test::TempDir dir;
    constexpr int kDepth = 40;
    for (int i = 0; i < kDepth; ++i) fs::create_directories(dir / ("d" + std::to_string(i)));
    for (int i = 0; i + 1 < kDepth; ++i) {
        const fs::path next = dir / ("d" + std::to_string(i + 1));
        fs::create_directory_symlink(next, dir / ("d" + std::to_string(i)) / "x");
        fs::create_directory_symlink(next, dir / ("d" + std::to_string(i)) / "y");
    }
    test::RecordingJob job;
    job.request_stop();
    EXPECT_EQ(scan_media_for_dicom((dir / "d0").string(), job.job()), std::unexpected(std::string("Durchsuchen abgebrochen")));
    EXPECT_TRUE(job.events().empty());
    // Unstopped, the same walk visits each folder once and ends.
    EXPECT_EQ(scan_media_for_dicom((dir / "d0").string()), ScanResult{});
}

}  // namespace
}  // namespace qz::files

namespace qz::files {
namespace {

// The facts of each file: from the medium's DICOMDIR where it lists the
// file, from the file's own header where it does not (a copy of the medium
// without its DICOMDIR, a file added to it), and nothing for a file whose
// header cannot be read; the two sources agree on every listed image.
TEST(MediaScan, FactsFromTheDicomdirOrTheHeader) {
    test::TempDir dir;
    const fs::path source = kPydicomFiles / "dicomdirtests";
    fs::create_directories(dir / "with");
    fs::copy(source / "DICOMDIR", dir / "with/DICOMDIR");
    for (const char* patient : {"77654033", "98892001", "98892003"}) {
        fs::create_directories(dir / "with" / patient);
        fs::create_directories(dir / "without" / patient);
        fs::copy(source / patient, dir / "with" / patient, fs::copy_options::recursive);
        fs::copy(source / patient, dir / "without" / patient, fs::copy_options::recursive);
    }
    // Not listed: an image under another name, and a file with the marker and a damaged header.
    fs::copy(kPydicomFiles / "CT_small.dcm", dir / "with/EXTRA");
    std::string damaged(128, '\0');
    damaged += "DICM";
    damaged += std::string("\x02\x00\x10\x00UI\xFF\x7F", 8);
    std::ofstream(dir / "with/BROKEN", std::ios::binary) << damaged;

    const auto with = scan_media_for_dicom((dir / "with").string());
    const auto without = scan_media_for_dicom((dir / "without").string());
    ASSERT_TRUE(with && without);
    std::map<std::string, ScanEntry> by_header;
    for (const auto& e : without->files) {
        by_header.emplace(fs::relative(e.path, dir / "without").generic_string(), e);
    }
    std::size_t compared = 0;
    for (const auto& e : with->files) {
        const std::string name = fs::relative(e.path, dir / "with").generic_string();
        if (name == "EXTRA") {
            EXPECT_EQ(e.patient_name, "CompressedSamples^CT1");
            EXPECT_EQ(e.modality, "CT");
        } else if (name == "BROKEN") {
            EXPECT_EQ(static_cast<const common::DicomFacts&>(e), common::DicomFacts{});
        } else if (name == "DICOMDIR") {
            EXPECT_EQ(e.sop_class_uid, "1.2.840.10008.1.3.10");
        } else {
            ASSERT_TRUE(by_header.contains(name)) << name;
            const ScanEntry& h = by_header.at(name);
            EXPECT_TRUE(e.patient_id && e.study_instance_uid && e.series_instance_uid && e.sop_instance_uid) << name;
            EXPECT_EQ(e.patient_id, h.patient_id) << name;
            EXPECT_EQ(e.study_instance_uid, h.study_instance_uid) << name;
            EXPECT_EQ(e.series_instance_uid, h.series_instance_uid) << name;
            EXPECT_EQ(e.sop_instance_uid, h.sop_instance_uid) << name;
            EXPECT_EQ(e.sop_class_uid, h.sop_class_uid) << name;
            ++compared;
        }
    }
    EXPECT_EQ(compared, 31u);
    // As the page gets it: every field named, null where unknown.
    const auto broken = std::find_if(with->files.begin(), with->files.end(), [](const auto& e) { return e.name == "BROKEN"; });
    ASSERT_NE(broken, with->files.end());
    const json::Json encoded = json::encode(*broken);
    EXPECT_EQ(encoded.size(), 17u);
    EXPECT_TRUE(encoded.at("patientName").is_null());
    EXPECT_TRUE(encoded.at("seriesNumber").is_null());
}

}  // namespace
}  // namespace qz::files

namespace qz::files {
namespace {

// A DICOMDIR says what a file is only while it still describes that file: a
// stick whose images were replaced since its index was written, or a
// medium put together by hand, must show each file's own patient. The
// record counts where it names the file's own SOP Instance UID.
TEST(MediaScan, ADicomdirThatNoLongerDescribesAFileIsNotBelieved) {
    test::TempDir dir;
    const fs::path source = kPydicomFiles / "dicomdirtests";
    fs::create_directories(dir / "cd");
    fs::copy(source / "DICOMDIR", dir / "cd/DICOMDIR");
    fs::copy(source / "98892001", dir / "cd/98892001", fs::copy_options::recursive);
    // Another patient's image under a listed name, and a listed name whose header is damaged.
    fs::copy(kPydicomFiles / "CT_small.dcm", dir / "cd/98892001/CT2N/6924", fs::copy_options::overwrite_existing);
    std::string damaged(128, '\0');
    damaged += "DICM";
    damaged += std::string("\x02\x00\x10\x00UI\xFF\x7F", 8);
    std::ofstream(dir / "cd/98892001/CT2N/6293", std::ios::binary | std::ios::trunc) << damaged;

    const auto scan = scan_media_for_dicom((dir / "cd").string());
    ASSERT_TRUE(scan) << scan.error();
    std::map<std::string, ScanEntry> by_name;
    for (const auto& e : scan->files) by_name.emplace(fs::relative(e.path, dir / "cd").generic_string(), e);
    ASSERT_TRUE(by_name.contains("98892001/CT2N/6924") && by_name.contains("98892001/CT2N/6293") &&
                by_name.contains("98892001/CT5N/2392"));
    EXPECT_EQ(by_name.at("98892001/CT2N/6924").patient_name, "CompressedSamples^CT1");
    EXPECT_EQ(by_name.at("98892001/CT2N/6924").study_instance_uid,
              "1.3.6.1.4.1.5962.1.2.1.20040119072730.12322");
    EXPECT_EQ(static_cast<const common::DicomFacts&>(by_name.at("98892001/CT2N/6293")), common::DicomFacts{});
    // The files the index still describes keep its facts.
    EXPECT_EQ(by_name.at("98892001/CT5N/2392").patient_id, "98890234");
}

}  // namespace
}  // namespace qz::files

namespace qz::files {
namespace {

// A medium taken out after its folders were listed (its files gone when
// they are opened) never yields a shorter list in silence: every file the
// walk met is either listed or named with the reason it could not be read.
TEST(MediaScan, AMediumRemovedMidScanLeavesNoFileUnaccounted) {
    test::TempDir dir;
    fs::create_directories(dir / "cd/A");
    std::ofstream(dir / "cd/DICOMDIR", std::ios::binary) << dicom_bytes();
    for (int i = 0; i < 5; ++i) std::ofstream(dir / "cd/A" / std::to_string(i), std::ios::binary) << dicom_bytes();
    // The walk has listed every folder; the medium goes while the first header is read.
    DicomReaders readers = bridge::media_readers();
    readers.header = [&](const platform::File& file, std::uint64_t size, std::span<const std::uint8_t> first) {
        std::error_code ec;
        fs::rename(dir / "cd", dir / "elsewhere", ec);
        return bridge::media_readers().header(file, size, first);
    };
    const auto scan = qz::files::scan_media_for_dicom((dir / "cd").string(), readers);
    ASSERT_TRUE(scan) << scan.error();
    std::set<std::string> accounted;
    for (const auto& e : scan->files) accounted.insert(e.path);
    for (const auto& u : scan->unreadable) accounted.insert(u.path);
    for (int i = 0; i < 5; ++i) EXPECT_TRUE(accounted.contains((dir / "cd/A" / std::to_string(i)).string())) << i;
    EXPECT_TRUE(accounted.contains((dir / "cd/DICOMDIR").string()));
}

}  // namespace
}  // namespace qz::files

namespace qz::files {
namespace {

// A medium whose DICOMDIR lists only part of its images (a file added
// later, a copy under another name): the files it lists and those it does
// not show one patient, study and series alike, so that the list does not
// split one study into two patients.
TEST(MediaScan, FilesTheDicomdirLeavesOutGroupWithThoseItLists) {
    test::TempDir dir;
    const fs::path source = kPydicomFiles / "dicomdirtests";
    fs::create_directories(dir / "cd");
    fs::copy(source / "DICOMDIR", dir / "cd/DICOMDIR");
    fs::copy(source / "98892001", dir / "cd/98892001", fs::copy_options::recursive);
    fs::copy(source / "98892001/CT2N/6924", dir / "cd/ADDED");

    const auto scan = scan_media_for_dicom((dir / "cd").string());
    ASSERT_TRUE(scan) << scan.error();
    std::map<std::string, ScanEntry> by_name;
    for (const auto& e : scan->files) by_name.emplace(fs::relative(e.path, dir / "cd").generic_string(), e);
    ASSERT_TRUE(by_name.contains("ADDED") && by_name.contains("98892001/CT2N/6924"));
    const ScanEntry& listed = by_name.at("98892001/CT2N/6924");
    const ScanEntry& added = by_name.at("ADDED");
    EXPECT_TRUE(listed.patient_name && listed.study_date && listed.series_number);
    EXPECT_EQ(static_cast<const common::DicomFacts&>(added), static_cast<const common::DicomFacts&>(listed));
}

}  // namespace
}  // namespace qz::files
