#include "files/dicom_zip.hpp"
#include "bridge/media_readers.hpp"
#include "files/media_scan.hpp"
#include "dicom/dicom_file.hpp"
#include "platform/paths.hpp"
#include "platform/support.hpp"
#include "support/os_texts.hpp"
#ifndef _WIN32
#include "support/deep_tree.hpp"
#endif
#include "support/process.hpp"
#include "support/pydicom_files.hpp"
#include "support/recording_job.hpp"
#include "support/small_fs.hpp"
#include "support/temp_dir.hpp"
#include "support/zip_writer.hpp"

#include <dcmtk/dcmdata/dcdeftag.h>
#include <dcmtk/dcmdata/dcfilefo.h>
#include <dcmtk/dcmdata/dcitem.h>
#include <dcmtk/dcmdata/dcmetinf.h>
#include <dcmtk/dcmdata/dcsequen.h>
#include <dcmtk/dcmdata/dcuid.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <zlib.h>

#include <algorithm>
#include <fstream>

namespace qz::files {
namespace {

namespace fs = std::filesystem;

// The command as the bridge runs it, with dicom/'s readers.
std::expected<ScanResult, std::string> scan_media_for_dicom(const std::string& path,
                                                           const common::Job& job = common::Job::none()) {
    return qz::files::scan_media_for_dicom(path, bridge::media_readers(), job);
}

std::expected<ExtractedFiles, std::string> extract_dicom_zip(const std::string& zip, const std::string& out,
                                                            const common::Job& job = common::Job::none()) {
    return qz::files::extract_dicom_zip(zip, out, bridge::media_readers(), job);
}
using test::make_zip;
using test::ZipItem;

// Looked up when first needed: a test program for Windows has no pydicom to ask.
const fs::path& pydicom_files() { return test::pydicom_test_files(); }

std::string dicom_bytes(const std::string& tag = "") {
    std::string s(200, '\0');
    s.replace(128, 4, "DICM");
    return s + tag;
}

// A DICOMDIR with the given (record type, Referenced File ID) records.
std::string make_dicomdir(const fs::path& where, const std::vector<std::pair<std::string, std::string>>& records) {
    DcmFileFormat file;
    DcmDataset* data = file.getDataset();
    data->putAndInsertString(DCM_FileSetID, "TEST");
    auto* sequence = new DcmSequenceOfItems(DCM_DirectoryRecordSequence);
    for (const auto& [type, reference] : records) {
        auto* item = new DcmItem();
        item->putAndInsertString(DCM_DirectoryRecordType, type.c_str());
        if (!reference.empty()) item->putAndInsertString(DCM_ReferencedFileID, reference.c_str());
        sequence->append(item);
    }
    data->insert(sequence);
    file.getMetaInfo()->putAndInsertString(DCM_MediaStorageSOPClassUID, UID_MediaStorageDirectoryStorage);
    const fs::path path = where / "DICOMDIR";
    fs::create_directories(where);
    EXPECT_TRUE(file.saveFile(path.c_str(), EXS_LittleEndianExplicit).good());
    return test::read_file(path);
}

class ExtractDicomZip : public ::testing::Test {
protected:
    std::string zip(const std::string& bytes) {
        test::write_file(dir / "study.zip", bytes);
        return (dir / "study.zip").string();
    }
    std::string out() const { return (dir / "out").string(); }
    std::vector<std::string> relative(const std::vector<std::string>& paths) const {
        std::vector<std::string> r;
        // UTF-8 texts both ways; compared with "/" whatever the system's separator.
        const fs::path base = platform::path_from_utf8(out());
        for (const auto& p : paths) {
            std::string name = platform::utf8_from_path(platform::path_from_utf8(p).lexically_relative(base));
            std::replace(name.begin(), name.end(), '\\', '/');
            r.push_back(std::move(name));
        }
        return r;
    }

    test::TempDir dir;
};

// `paths` relative to `base`, with "/" whatever the system's separator.
std::vector<std::string> relative_to(const std::vector<std::string>& paths, const fs::path& base) {
    std::vector<std::string> r;
    for (const auto& p : paths) {
        std::string name = platform::utf8_from_path(platform::path_from_utf8(p).lexically_relative(base));
        std::replace(name.begin(), name.end(), '\\', '/');
        r.push_back(std::move(name));
    }
    return r;
}

// The files a DICOMDIR references, as pydicom reads it: its components joined with "/".
std::vector<std::string> referenced_by(const fs::path& dicomdir) {
    const auto listed = test::run_process(
        "/usr/bin/python3",
        {"-c",
         "import sys, pydicom\n"
         "ds = pydicom.dcmread(sys.argv[1])\n"
         "for r in ds.DirectoryRecordSequence:\n"
         "    if 'ReferencedFileID' in r and r.DirectoryRecordType.strip().upper() not in "
         "('PATIENT','STUDY','SERIES'):\n"
         "        v = r.ReferencedFileID\n"
         "        print('/'.join([v] if isinstance(v, str) else list(v)))\n",
         dicomdir.string()});
    EXPECT_EQ(listed.exit_code, 0) << listed.err;
    std::vector<std::string> files;
    for (std::size_t at = 0, nl; (nl = listed.out.find('\n', at)) != std::string::npos; at = nl + 1) {
        files.push_back(listed.out.substr(at, nl - at));
    }
    return files;
}

std::string zip_folder_with_7zz(const fs::path& folder, const fs::path& archive) {
    const auto made =
        test::run_process("/usr/bin/7zz", {"a", "-tzip", "-bd", "-bso0", archive.string(), folder.string() + "/."});
    EXPECT_EQ(made.exit_code, 0) << made.err;
    return archive.string();
}

TEST_F(ExtractDicomZip, RealMediaThroughTheDicomdirAtTopAndInASubfolder) {
    // pydicom reads the same DICOMDIR and says which files it references.
    const std::vector<std::string> expected = referenced_by(pydicom_files() / "dicomdirtests/DICOMDIR");
    ASSERT_GT(expected.size(), 20u);

    for (const std::string prefix : {"", "CD1/"}) {
        test::TempDir media;
        fs::copy(pydicom_files() / "dicomdirtests", media.path() / prefix, fs::copy_options::recursive);
        // TINY_ALPHA is a medium of its own with a second DICOMDIR (see
        // EveryDicomdirOfTheContainerCounts).
        fs::remove_all(media.path() / prefix / "TINY_ALPHA");
        test::TempDir work;
        const std::string archive = (work / "study.zip").string();
        ASSERT_EQ(test::run_process("/usr/bin/7zz", {"a", "-tzip", "-bd", "-bso0", archive, media.path().string() + "/."})
                      .exit_code,
                  0);
        const auto files = extract_dicom_zip(archive, (work / "out").string());
        ASSERT_TRUE(files) << files.error();
        std::vector<std::string> got;
        for (const auto& f : files->files) got.push_back(fs::relative(f, work / "out" / prefix).string());
        // The medium's other directory files (DICOMDIR-bigEnd and the like),
        // which its DICOMDIR does not reference, are no images.
        EXPECT_EQ(got, expected) << "prefix " << prefix;
        EXPECT_EQ(files->unlisted, 0u);
    }
}

TEST_F(ExtractDicomZip, ReproducesTheTreeWithBackslashesAndLaterEntriesWinning) {
    const auto files = extract_dicom_zip(
        zip(make_zip({{.name = "a\\b\\c.dcm", .content = dicom_bytes("first")},
                      {.name = "a/b/c.dcm", .content = dicom_bytes("second"), .method = 8},
                      {.name = "empty\\dir\\"},
                      {.name = "nested.zip", .content = dicom_bytes()},
                      {.name = "notes.txt", .content = "hello"}})),
        out());
    ASSERT_TRUE(files) << files.error();
    EXPECT_EQ(relative(files->files), std::vector<std::string>{"a/b/c.dcm"});
    EXPECT_EQ(test::read_file(dir / "out/a/b/c.dcm"), dicom_bytes("second"));
    EXPECT_TRUE(fs::is_directory(dir / "out/empty/dir"));
    EXPECT_EQ(test::read_file(dir / "out/notes.txt"), "hello");
    EXPECT_TRUE(fs::exists(dir / "out/nested.zip"));
}

TEST_F(ExtractDicomZip, DicomdirRecordsDecideAndCaseIsForgiven) {
    test::TempDir staging;
    const std::string dicomdir = make_dicomdir(staging.path(), {
                                                                   {"PATIENT", ""},
                                                                   {"study", "IMAGES\\STUDY"},
                                                                   {"image", "IMAGES\\IM1"},
                                                                   {" RT DOSE ", "IMAGES\\DOSE"},
                                                                   {"IMAGE", "IMAGES\\MISSING"},
                                                                   {"IMAGE", "..\\outside.dcm"},
                                                                   {"PRIVATE", "images\\im2"},
                                                                   // The first file again, in other case: once.
                                                                   {"IMAGE", "Images\\Im1"},
                                                               });
    test::write_file(dir / "outside.dcm", dicom_bytes());
    const auto files = extract_dicom_zip(zip(make_zip({{.name = "DICOMDIR", .content = dicomdir},
                                                       {.name = "images/im1", .content = dicom_bytes()},
                                                       {.name = "images/STUDY", .content = dicom_bytes()},
                                                       {.name = "images/DOSE", .content = dicom_bytes()},
                                                       {.name = "images/im2", .content = dicom_bytes()}})),
                                         out());
    ASSERT_TRUE(files) << files.error();
    // STUDY is referenced only by a record that names no file: it comes after those that are.
    EXPECT_EQ(relative(files->files), (std::vector<std::string>{"images/im1", "images/DOSE", "images/im2", "images/STUDY"}));
    EXPECT_EQ(files->unlisted, 1u);
}

// A DICOMDIR written as a bare data set, without preamble and file meta
// information, is read as well.
TEST_F(ExtractDicomZip, ADicomdirWithoutFileMetaInformationIsRead) {
    test::TempDir staging;
    const std::string full = make_dicomdir(staging.path(), {{"IMAGE", "IM1"}});
    const auto start = dicom::data_set_start({reinterpret_cast<const std::uint8_t*>(full.data()), full.size()});
    ASSERT_TRUE(start) << start.error();
    const auto files = extract_dicom_zip(zip(make_zip({{.name = "DICOMDIR", .content = full.substr(*start)},
                                                       {.name = "IM1", .content = dicom_bytes()},
                                                       {.name = "IM2", .content = dicom_bytes()}})),
                                         out());
    ASSERT_TRUE(files) << files.error();
    EXPECT_EQ(relative(files->files), (std::vector<std::string>{"IM1", "IM2"}));
}

TEST_F(ExtractDicomZip, CaseIsForgivenInNamesThatAreNoUtf8) {
    // Files already in the output folder under Latin-1 names; the DICOMDIR
    // names them in other case, byte for byte otherwise.
    test::write_file(dir / "out" / "bilder\xE4" / "im\xFC" "1", dicom_bytes());
    test::TempDir staging;
    const std::string dicomdir =
        make_dicomdir(staging.path(), {{"IMAGE", "IM2"}, {"IMAGE", "BILDER\xE4\\IM\xFC" "1"}});
    const auto files = extract_dicom_zip(
        zip(make_zip({{.name = "DICOMDIR", .content = dicomdir}, {.name = "IM2", .content = dicom_bytes()}})), out());
    ASSERT_TRUE(files) << files.error();
#ifdef _WIN32
    // Windows names files in UTF-16: the test's byte names went in through
    // the ANSI code page, as a program naming files in bytes makes them.
    const std::string latin1 =
        platform::utf8_from_path(fs::path("bilder\xE4")) + "/" + platform::utf8_from_path(fs::path("im\xFC" "1"));
#else
    const std::string latin1 = "bilder\xEF\xBF\xBD/im\xEF\xBF\xBD" "1";
#endif
    EXPECT_EQ(relative(files->files), (std::vector<std::string>{"IM2", latin1}));
}

TEST_F(ExtractDicomZip, FallsBackToTheScan) {
    test::TempDir staging;
    const std::string only_missing = make_dicomdir(staging.path(), {{"IMAGE", "GONE"}});
    test::write_file(dir / "out/already/there.dcm", dicom_bytes());
    const auto files = extract_dicom_zip(
        zip(make_zip({{.name = "dicomdir", .content = only_missing}, {.name = "x/IM1", .content = dicom_bytes()}})),
        out());
    ASSERT_TRUE(files) << files.error();
    auto got = relative(files->files);
    std::sort(got.begin(), got.end());
    EXPECT_EQ(got, (std::vector<std::string>{"already/there.dcm", "dicomdir", "x/IM1"}));

    test::TempDir empty_out;
    const auto none = extract_dicom_zip(zip(make_zip({})), empty_out.path().string());
    ASSERT_TRUE(none) << none.error();
    EXPECT_TRUE(none->files.empty());
    EXPECT_EQ(none->unlisted, std::nullopt);
}

// A medium whose DICOMDIR lists only some of its images: the others are
// sent too, after the listed ones, and counted. A folder stored in other
// case than the DICOMDIR names it is still one folder: its files come once.
TEST_F(ExtractDicomZip, ImagesTheDicomdirLeavesOutAreListedAfterItsOwn) {
    test::TempDir media;
    fs::copy(pydicom_files() / "dicomdirtests", media.path(), fs::copy_options::recursive);
    fs::remove_all(media / "TINY_ALPHA");
    fs::rename(media / "77654033/CR1", media / "77654033/cr1");
    fs::copy_file(pydicom_files() / "CT_small.dcm", media / "98892003/EXTRA1");
    fs::create_directories(media / "later");
    fs::copy_file(pydicom_files() / "MR_small.dcm", media / "later/mr.dcm");
    const auto files = extract_dicom_zip(zip_folder_with_7zz(media.path(), dir / "partial.zip"), out());
    ASSERT_TRUE(files) << files.error();

    std::vector<std::string> expected = referenced_by(pydicom_files() / "dicomdirtests/DICOMDIR");
    for (auto& e : expected) {
        if (e.starts_with("77654033/CR1/")) e.replace(9, 3, "cr1");
    }
    auto got = relative(files->files);
    ASSERT_EQ(got.size(), expected.size() + 2) << testing::PrintToString(got);
    std::sort(got.end() - 2, got.end());
    expected.push_back("98892003/EXTRA1");
    expected.push_back("later/mr.dcm");
    EXPECT_EQ(got, expected);
    EXPECT_EQ(files->unlisted, 2u);
}

// A DICOMDIR that lists itself, or nothing else that exists, holds no
// image: the scan decides, and the images are found.
TEST_F(ExtractDicomZip, ADicomdirListingOnlyItselfLeavesTheChoiceToTheScan) {
    const std::vector<std::vector<std::pair<std::string, std::string>>> cases = {
        {{"IMAGE", "DICOMDIR"}},
        {{"PRIVATE", "dicomdir"}, {"IMAGE", "GONE"}},
        {{"IMAGE", "GONE"}, {"IMAGE", "DICOMDIR"}, {"IMAGE", "DICOMDIR"}},
    };
    for (const auto& records : cases) {
        test::TempDir staging, o;
        const std::string dicomdir = make_dicomdir(staging.path(), records);
        const auto files = extract_dicom_zip(zip(make_zip({{.name = "DICOMDIR", .content = dicomdir},
                                                           {.name = "S1/IM1", .content = dicom_bytes("1")},
                                                           {.name = "S1/IM2", .content = dicom_bytes("2")}})),
                                             (o / "out").string());
        ASSERT_TRUE(files) << files.error();
        auto got = relative_to(files->files, o / "out");
        std::sort(got.begin(), got.end());
        EXPECT_EQ(got, (std::vector<std::string>{"DICOMDIR", "S1/IM1", "S1/IM2"})) << records.front().second;
        EXPECT_EQ(files->unlisted, 2u);
    }
}

// Archives whose entries share bytes, built field by field: no archiver
// writes them, and a few kilobytes of them can declare gigabytes.
namespace bomb {

std::string le(std::uint64_t v, int bytes) {
    std::string s;
    for (int i = 0; i < bytes; ++i) s.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
    return s;
}

struct Data {
    std::uint16_t method;
    std::string bytes;  // as stored
    std::uint32_t crc;
    std::uint64_t size;  // uncompressed
};

Data deflated(const std::string& content) {
    z_stream z{};
    deflateInit2(&z, 9, Z_DEFLATED, -MAX_WBITS, 9, Z_DEFAULT_STRATEGY);
    std::string out(deflateBound(&z, content.size()), '\0');
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(content.data()));
    z.avail_in = static_cast<uInt>(content.size());
    z.next_out = reinterpret_cast<Bytef*>(out.data());
    z.avail_out = static_cast<uInt>(out.size());
    deflate(&z, Z_FINISH);
    out.resize(z.total_out);
    deflateEnd(&z);
    return {8, out, static_cast<std::uint32_t>(crc32(0, reinterpret_cast<const Bytef*>(content.data()), static_cast<uInt>(content.size()))), content.size()};
}

Data stored(const std::string& content) {
    return {0, content, static_cast<std::uint32_t>(crc32(0, reinterpret_cast<const Bytef*>(content.data()), static_cast<uInt>(content.size()))), content.size()};
}

std::string local(const std::string& name, const Data& d) {
    return le(0x04034b50, 4) + le(20, 2) + le(0, 2) + le(d.method, 2) + le(0, 4) + le(d.crc, 4) + le(d.bytes.size(), 4) +
           le(d.size, 4) + le(name.size(), 2) + le(0, 2) + name + d.bytes;
}

// A central entry; `compressed` may claim more than the local entry holds.
std::string central(const std::string& name, const Data& d, std::uint64_t compressed, std::uint64_t offset) {
    return le(0x02014b50, 4) + le(20, 2) + le(20, 2) + le(0, 2) + le(d.method, 2) + le(0, 4) + le(d.crc, 4) +
           le(compressed, 4) + le(d.size, 4) + le(name.size(), 2) + le(0, 2) + le(0, 2) + le(0, 2) + le(0, 2) + le(0, 4) +
           le(offset, 4) + name;
}

std::string end(std::size_t count, const std::string& front, const std::string& directory) {
    return front + directory + le(0x06054b50, 4) + le(0, 2) + le(0, 2) + le(count, 2) + le(count, 2) +
           le(directory.size(), 4) + le(front.size(), 4) + le(0, 2);
}

}  // namespace bomb

TEST_F(ExtractDicomZip, EntriesThatOverlapAreRefusedBeforeAnythingIsWritten) {
    const bomb::Data kernel = bomb::deflated(std::string(8 << 20, '\0'));
    struct Case {
        std::string name;
        std::string archive;
        std::string error;
        bool unzip_refuses;
        bool sevenzip_refuses;
    };
    std::vector<Case> cases;
    {
        // 256 central entries, one local entry: 2 GiB declared in about 20 KB.
        std::string directory;
        for (int i = 0; i < 256; ++i) directory += bomb::central("IM" + std::to_string(1000 + i), kernel, kernel.bytes.size(), 0);
        cases.push_back({"one local entry for all", bomb::end(256, bomb::local("IM1000", kernel), directory),
                         "invalid Zip archive: entries IM1000 and IM1001 overlap (possible zip bomb)", true, true});
    }
    {
        const std::string a = bomb::local("A", kernel), b = bomb::local("B", kernel);
        cases.push_back({"data running into the next entry",
                         bomb::end(2, a + b,
                                   bomb::central("A", kernel, kernel.bytes.size() + 40, 0) +
                                       bomb::central("B", kernel, kernel.bytes.size(), a.size())),
                         "invalid Zip archive: entries A and B overlap (possible zip bomb)", false, true});
    }
    {
        const std::string a = bomb::local("A", kernel);
        cases.push_back({"data running into the central directory",
                         bomb::end(1, a, bomb::central("A", kernel, kernel.bytes.size() + 20, 0)),
                         "invalid Zip archive: entry A overlaps the central directory (possible zip bomb)", false, true});
    }
    {
        // A stored entry whose data is a whole other entry, header and all.
        const std::string inner = bomb::local("B", kernel);
        const bomb::Data quoted = bomb::stored(inner);
        const std::string a = bomb::local("A", quoted);
        const std::size_t b_at = a.size() - inner.size();
        cases.push_back({"one entry inside another",
                         bomb::end(2, a, bomb::central("A", quoted, quoted.bytes.size(), 0) +
                                             bomb::central("B", kernel, kernel.bytes.size(), b_at)),
                         "invalid Zip archive: entries A and B overlap (possible zip bomb)", true, false});
    }
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        test::TempDir o;
        const fs::path archive = o / "bomb.zip";
        test::write_file(archive, c.archive);
        EXPECT_LT(c.archive.size(), 64u << 10);
        const auto result = extract_dicom_zip(archive.string(), (o / "out").string());
        ASSERT_FALSE(result);
        EXPECT_EQ(result.error(), c.error);
        EXPECT_FALSE(fs::exists(o / "out"));

#ifndef _WIN32
        // What the archivers say of the same bytes: each refuses some of
        // these, and between them every one.
        const auto unzip = test::run_process("/usr/bin/unzip", {"-t", "-q", archive.string()});
        EXPECT_EQ(unzip.exit_code != 0, c.unzip_refuses) << unzip.out << unzip.err;
        const auto sevenzip = test::run_process("/usr/bin/7zz", {"t", "-bd", archive.string()});
        EXPECT_EQ(sevenzip.exit_code != 0, c.sevenzip_refuses) << sevenzip.out << sevenzip.err;
#endif
    }
}

// Folders longer than the 260 characters of Windows' old limit, and a tree
// deeper than Linux's PATH_MAX already in the output folder: unpacked,
// searched and listed like any others.
TEST_F(ExtractDicomZip, LongPathsAreUnpackedAndListed) {
    fs::path out = dir.path();
    for (int i = 0; i < 5; ++i) out /= std::string(60, static_cast<char>('a' + i));
    out /= "study";
    ASSERT_GT(out.native().size(), 300u);
    const std::string series(100, 's');
    // The DICOMDIR's references are looked up below the long folder too, one
    // in the case the ZIP stores it, one in another.
    test::TempDir staging;
    const std::string dicomdir =
        make_dicomdir(staging.path(), {{"IMAGE", series + "\\IM2"}, {"IMAGE", std::string(100, 'S') + "\\im1"}});
    const auto files = extract_dicom_zip(zip(make_zip({{.name = "DICOMDIR", .content = dicomdir},
                                                       {.name = series + "/IM1", .content = dicom_bytes("1")},
                                                       {.name = series + "/IM2", .content = dicom_bytes("2"), .method = 8}})),
                                         platform::utf8_from_path(out));
    ASSERT_TRUE(files) << files.error();
    EXPECT_EQ(relative_to(files->files, out), (std::vector<std::string>{series + "/IM2", series + "/IM1"}));
    EXPECT_EQ(files->unlisted, 0u);

    const auto scanned = scan_media_for_dicom(platform::utf8_from_path(out));
    ASSERT_TRUE(scanned) << scanned.error();
    std::vector<std::string> names;
    for (const auto& f : scanned->files) names.push_back(f.name);
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{"DICOMDIR", "IM1", "IM2"}));
    EXPECT_TRUE(scanned->unreadable.empty()) << scanned->unreadable.front().reason;

#ifndef _WIN32
    const fs::path deep_out = dir / "deep";
    struct Removed {
        fs::path root;
        ~Removed() { (void)test::remove_deep_tree(root); }
    } removed{deep_out};
    const auto bottom = test::make_deep_tree(deep_out / "old", 5000, {{"IM9", dicom_bytes("9")}});
    ASSERT_TRUE(bottom) << bottom.error();
    const auto deep = extract_dicom_zip(zip(make_zip({{.name = "IM1", .content = dicom_bytes("1")}})), deep_out.string());
    ASSERT_TRUE(deep) << deep.error();
    auto listed = deep->files;
    std::sort(listed.begin(), listed.end());
    EXPECT_EQ(listed, (std::vector<std::string>{(deep_out / "IM1").string(), (*bottom / "IM9").string()}));
#endif
}

TEST_F(ExtractDicomZip, Failures) {
    // An unreadable DICOMDIR.
    auto broken = extract_dicom_zip(zip(make_zip({{.name = "DICOMDIR", .content = dicom_bytes("garbage")}})), out());
    ASSERT_FALSE(broken);
    EXPECT_TRUE(broken.error().starts_with("DICOMDIR lesen fehlgeschlagen: ")) << broken.error();

    // A DICOMDIR nested 50,000 sequences deep (1.8 MB) fails with a text; it
    // does not overflow the stack.
    test::TempDir staging;
    std::string deep = make_dicomdir(staging.path(), {{"IMAGE", "IM1"}});
    const std::string open = std::string("\xFA\xFF\xFA\xFF", 4) + "SQ" + std::string("\0\0\xFF\xFF\xFF\xFF", 6) +
                             std::string("\xFE\xFF\x00\xE0\xFF\xFF\xFF\xFF", 8);
    const std::string close = std::string("\xFE\xFF\x0D\xE0\0\0\0\0", 8) + std::string("\xFE\xFF\xDD\xE0\0\0\0\0", 8);
    for (int i = 0; i < 50000; ++i) deep += open;
    for (int i = 0; i < 50000; ++i) deep += close;
    test::TempDir o0;
    const auto nested = extract_dicom_zip(
        zip(make_zip({{.name = "DICOMDIR", .content = deep}, {.name = "IM1", .content = dicom_bytes()}})),
        o0.path().string());
    EXPECT_EQ(nested.error(), "DICOMDIR lesen fehlgeschlagen: damaged DICOM file: sequences nested too deeply");

    // An encrypted entry fails the whole command; what came before stays.
    test::TempDir o1;
    auto encrypted = extract_dicom_zip(zip(make_zip({{.name = "IM1", .content = dicom_bytes()},
                                                     {.name = "IM2", .content = dicom_bytes(), .encrypted = true}})),
                                       o1.path().string());
    EXPECT_EQ(encrypted.error(), "unsupported Zip archive: Password required to decrypt file");
    EXPECT_TRUE(fs::exists(o1 / "IM1"));

    // A damaged entry leaves no partial file and does not replace an older one.
    test::TempDir o2;
    test::write_file(o2 / "IM1", "older");
    auto damaged = extract_dicom_zip(zip(make_zip({{.name = "IM1", .content = dicom_bytes(), .crc_delta = 7}})),
                                     o2.path().string());
    EXPECT_EQ(damaged.error(), "i/o error: Invalid checksum of entry IM1");
    EXPECT_EQ(test::read_file(o2 / "IM1"), "older");
    EXPECT_EQ(std::distance(fs::directory_iterator(o2.path()), fs::directory_iterator()), 1);

    // Not an archive, and no archive at all.
    EXPECT_EQ(extract_dicom_zip(zip("no zip"), out()).error(),
              "invalid Zip archive: could not find central directory end");
    EXPECT_EQ(extract_dicom_zip((dir / "missing.zip").string(), out()).error(),
              test::os_text(test::OsFailure::not_found));
}

TEST_F(ExtractDicomZip, NamesLeavingTheOutputFolderAreRefused) {
    for (const std::string name : {"../evil.dcm", "a/../../evil.dcm", "/tmp/evil.dcm", "C:\\evil.dcm", "..\\evil.dcm"}) {
        test::TempDir o;
        const auto result = extract_dicom_zip(
            zip(make_zip({{.name = "ok.dcm", .content = dicom_bytes()}, {.name = name, .content = dicom_bytes()}})),
            (o / "deep/out").string());
        ASSERT_FALSE(result) << name;
        EXPECT_EQ(result.error(), "entry `" + name + "` would be written outside the output folder");
        EXPECT_FALSE(fs::exists(o / "deep/evil.dcm"));
        EXPECT_FALSE(fs::exists(o / "evil.dcm"));
    }
    const auto inside = extract_dicom_zip(zip(make_zip({{.name = "a/../b.dcm", .content = dicom_bytes()}})), out());
    ASSERT_TRUE(inside) << inside.error();
    EXPECT_EQ(relative(inside->files), std::vector<std::string>{"b.dcm"});
}

// Names that Windows cannot create are refused on every system, so that a
// container unpacks to the same files wherever it is opened.
TEST_F(ExtractDicomZip, NamesWindowsCannotCreateAreRefusedEverywhere) {
    const std::pair<std::string, std::string> cases[] = {
        {"IM1.", "IM1."},
        {"series/IM1 ", "series/IM1 "},
        {"a|b.dcm", "a|b.dcm"},
        {"sub/aux.txt", "sub/aux.txt"},
        {"sub\\COM1.dcm", "sub\\COM1.dcm"},
        {"CON", "CON"},
        {"nul.txt/IM1", "nul.txt/IM1"},
        {"Lpt9", "Lpt9"},
        {"IM1.dcm:stream", "IM1.dcm:stream"},
        {"IM*.dcm", "IM*.dcm"},
        {"IM?.dcm", "IM?.dcm"},
        {"\"quoted\".dcm", "\"quoted\".dcm"},
        {"<IM1>", "<IM1>"},
        {"tab\there.dcm", "tab\\x09here.dcm"},
        {"\x01.dcm", "\\x01.dcm"},
    };
    for (const auto& [name, shown] : cases) {
        test::TempDir o;
        const auto result = extract_dicom_zip(
            zip(make_zip({{.name = "ok.dcm", .content = dicom_bytes()}, {.name = name, .content = dicom_bytes()}})),
            (o / "out").string());
        ASSERT_FALSE(result) << name;
        EXPECT_EQ(result.error(), "Name im ZIP unter Windows nicht zulässig: " + shown);
        EXPECT_FALSE(fs::exists(o / "out" / "sub")) << name;
        EXPECT_FALSE(fs::exists(o / "out" / "series")) << name;
    }
    // Names Windows does create.
    const auto fine = extract_dicom_zip(zip(make_zip({{.name = "CONSOLE/x y.dcm", .content = dicom_bytes()},
                                                      {.name = "COM10", .content = dicom_bytes()},
                                                      {.name = ".dcm", .content = dicom_bytes()}})),
                                        out());
    ASSERT_TRUE(fine) << fine.error();
    auto got = relative(fine->files);
    std::sort(got.begin(), got.end());
    EXPECT_EQ(got, (std::vector<std::string>{".dcm", "COM10", "CONSOLE/x y.dcm"}));
}

// A name in the system's code page with its UTF-8 form in the Unicode Path
// extra field, as archivers on Windows write it, lands under the UTF-8 name.
TEST_F(ExtractDicomZip, TheUnicodePathExtraFieldNamesTheFile) {
    const std::string raw = "J\xC3\xBCrgen/IM1";
    const auto files = extract_dicom_zip(
        zip(make_zip({{.name = raw, .content = dicom_bytes(), .extra = test::unicode_path_extra(raw, "J\u00FCrgen/IM1")}})),
        out());
    ASSERT_TRUE(files) << files.error();
    EXPECT_EQ(relative(files->files), std::vector<std::string>{"J\u00FCrgen/IM1"});
    EXPECT_EQ(test::read_file(dir / "out" / platform::path_from_utf8("J\u00FCrgen/IM1")), dicom_bytes());
}

TEST_F(ExtractDicomZip, EveryDicomdirOfTheContainerCounts) {
    // Two real media side by side, each resolving its references in its own folder.
    test::TempDir media;
    fs::copy(pydicom_files() / "dicomdirtests", media / "CD1", fs::copy_options::recursive);
    fs::remove_all(media / "CD1/TINY_ALPHA");
    fs::copy(pydicom_files() / "dicomdirtests/TINY_ALPHA", media / "CD2", fs::copy_options::recursive);
    const auto files = extract_dicom_zip(zip_folder_with_7zz(media.path(), dir / "two.zip"), out());
    ASSERT_TRUE(files) << files.error();

    // Each DICOMDIR's files in record order, the DICOMDIRs in the order the
    // search meets them: here that of the two folders in the listing.
    std::vector<std::string> expected;
    for (const auto& cd : fs::directory_iterator(out())) {
        const std::string folder = cd.path().filename().string();
        for (const auto& f : referenced_by(pydicom_files() / (folder == "CD1" ? "dicomdirtests" : "dicomdirtests/TINY_ALPHA") /
                                           "DICOMDIR")) {
            expected.push_back(folder + "/" + f);
        }
    }
    ASSERT_GT(expected.size(), 21u);
    EXPECT_EQ(relative(files->files), expected);
}

TEST_F(ExtractDicomZip, AFileTwoDicomdirsReferenceIsListedOnce) {
    test::TempDir staging;
    const std::string outer = make_dicomdir(staging / "a", {{"IMAGE", "IM1"}, {"IMAGE", "INNER\\IM2"}});
    const std::string inner = make_dicomdir(staging / "b", {{"IMAGE", "IM2"}, {"IMAGE", "IM3"}});
    const auto files = extract_dicom_zip(zip(make_zip({{.name = "DICOMDIR", .content = outer},
                                                       {.name = "IM1", .content = dicom_bytes()},
                                                       {.name = "INNER/DICOMDIR", .content = inner},
                                                       {.name = "INNER/IM2", .content = dicom_bytes()},
                                                       {.name = "INNER/IM3", .content = dicom_bytes()}})),
                                         out());
    ASSERT_TRUE(files) << files.error();
    // The top DICOMDIR is met first unless the listing shows INNER before it.
    const auto got = relative(files->files);
    const std::vector<std::string> outer_first{"IM1", "INNER/IM2", "INNER/IM3"};
    const std::vector<std::string> inner_first{"INNER/IM2", "INNER/IM3", "IM1"};
    EXPECT_TRUE(got == outer_first || got == inner_first) << testing::PrintToString(got);
}

#ifndef _WIN32  // FIFOs are Linux's
TEST_F(ExtractDicomZip, DicomdirRecordsNamingAnythingButAFileAreLeftOut) {
    test::TempDir staging;
    const std::string dicomdir = make_dicomdir(
        staging.path(), {{"IMAGE", "IMAGES"}, {"IMAGE", "IMAGES\\IM1"}, {"IMAGE", "PIPE"}, {"IMAGE", "LINK"}});
    fs::create_directories(out());
    ASSERT_EQ(::mkfifo((dir / "out/PIPE").c_str(), 0600), 0);
    test::write_file(dir / "elsewhere.dcm", dicom_bytes());
    fs::create_symlink(dir / "elsewhere.dcm", dir / "out/LINK");
    const auto files = extract_dicom_zip(
        zip(make_zip({{.name = "DICOMDIR", .content = dicomdir}, {.name = "IMAGES/IM1", .content = dicom_bytes()}})),
        out());
    ASSERT_TRUE(files) << files.error();
    EXPECT_EQ(relative(files->files), (std::vector<std::string>{"IMAGES/IM1", "LINK"}));
}
#endif

TEST_F(ExtractDicomZip, FilesAreWrittenUnderTheNamesReturned) {
    // Names flagged as UTF-8 that are not: each ill-formed part becomes U+FFFD.
    const auto files = extract_dicom_zip(zip(make_zip({{.name = "bad\xFF.dcm", .content = dicom_bytes("1"), .utf8 = true},
                                                       {.name = "dir\xC3/IM\xE2\x82", .content = dicom_bytes("2"), .utf8 = true},
                                                       {.name = "M\xC3\xBCller.dcm", .content = dicom_bytes("3"), .utf8 = true}})),
                                         out());
    ASSERT_TRUE(files) << files.error();
    auto got = relative(files->files);
    std::sort(got.begin(), got.end());
    EXPECT_EQ(got, (std::vector<std::string>{"M\u00FCller.dcm", "bad\uFFFD.dcm", "dir\uFFFD/IM\uFFFD"}));
    for (const auto& f : files->files) EXPECT_EQ(test::read_file(platform::path_from_utf8(f)).substr(0, 200), dicom_bytes()) << f;
}

// Both names decode to "M\uFFFDller.dcm": the two entries must not end up
// as one file (the study would look complete with an image missing).
TEST_F(ExtractDicomZip, NamesThatBecomeOneAreRefused) {
    const auto files = extract_dicom_zip(zip(make_zip({{.name = "M\xFCller.dcm", .content = dicom_bytes("first"), .utf8 = true},
                                                       {.name = "M\xF6ller.dcm", .content = dicom_bytes("second"), .utf8 = true}})),
                                         out());
    ASSERT_FALSE(files);
    EXPECT_EQ(files.error(), "entry `M\xEF\xBF\xBD" "ller.dcm`: another entry of the archive has the same name");
}

// Names that differ only in case are two files where the file system tells
// case apart, and one file where it does not (Windows): there the second
// entry must not silently replace the first.
TEST_F(ExtractDicomZip, NamesDifferingOnlyInCaseLoseNothing) {
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"IM1.dcm", "im1.DCM"},
        {"Series/IM1", "series/IM1"},
        {"A/b/IM1", "a/B/../b/im1"},
    };
    for (const auto& [first, second] : cases) {
        test::TempDir o;
        const auto files = extract_dicom_zip(
            zip(make_zip({{.name = first, .content = dicom_bytes("first")}, {.name = second, .content = dicom_bytes("second")}})),
            (o / "out").string());
#ifdef _WIN32
        ASSERT_FALSE(files) << first << " / " << second;
        EXPECT_EQ(files.error(), "entry `" + second + "`: another entry of the archive has the same name");
#else
        ASSERT_TRUE(files) << files.error();
        EXPECT_EQ(test::read_file(o / "out" / first), dicom_bytes("first"));
        EXPECT_EQ(test::read_file(o / "out" / fs::path(second).lexically_normal()), dicom_bytes("second"));
#endif
    }
    // The same name twice is still one file, the later entry's.
    const auto again = extract_dicom_zip(
        zip(make_zip({{.name = "x/IM1", .content = dicom_bytes("1")}, {.name = "x/IM2", .content = dicom_bytes("2")},
                      {.name = "x/IM1", .content = dicom_bytes("3")}, {.name = "x/IM2", .content = dicom_bytes("4")}})),
        out());
    ASSERT_TRUE(again) << again.error();
    EXPECT_EQ(test::read_file(dir / "out/x/IM1"), dicom_bytes("3"));
    EXPECT_EQ(test::read_file(dir / "out/x/IM2"), dicom_bytes("4"));
}

TEST_F(ExtractDicomZip, NamesHoldingNulAreRefused) {
    using namespace std::string_literals;
    const std::pair<std::string, std::string> cases[] = {
        {"x\0y.dcm"s, "entry `x\\x00y.dcm` has a NUL character in its name"},
        {"x\0"s, "entry `x\\x00` has a NUL character in its name"},
        {"x\0/y.dcm"s, "entry `x\\x00/y.dcm` has a NUL character in its name"},
        {"sub/\0/"s, "entry `sub/\\x00/` has a NUL character in its name"},
    };
    for (const auto& [name, error] : cases) {
        test::TempDir o;
        test::write_file(o / "x", "a real x");
        const auto result = extract_dicom_zip(zip(make_zip({{.name = name, .content = dicom_bytes()}})), o.path().string());
        ASSERT_FALSE(result) << error;
        EXPECT_EQ(result.error(), error);
        EXPECT_EQ(test::read_file(o / "x"), "a real x") << error;
        EXPECT_FALSE(fs::exists(o / "sub")) << error;
    }
}

TEST_F(ExtractDicomZip, WriteFailuresNameTheEntry) {
    const std::string long_name(256, 'n');
    // The system's texts: Linux's, or those of the Windows codes (a name
    // too long for a folder has no code of its own there).
#ifdef _WIN32
    const std::vector<std::string> replaced_folder = {platform::os_error_text(ERROR_ACCESS_DENIED)};
    const std::vector<std::string> file_as_folder = {platform::os_error_text(ERROR_PATH_NOT_FOUND)};
    std::vector<std::string> too_long;
    for (const int code : {ERROR_FILE_NOT_FOUND, ERROR_PATH_NOT_FOUND, ERROR_INVALID_NAME, ERROR_FILENAME_EXCED_RANGE}) {
        too_long.push_back(platform::os_error_text(code));
    }
#else
    const std::vector<std::string> replaced_folder = {"Is a directory (os error 21)"};
    const std::vector<std::string> file_as_folder = {"Not a directory (os error 20)"};
    const std::vector<std::string> too_long = {"File name too long (os error 36)"};
#endif
    const auto writing = [](const std::string& entry, const std::vector<std::string>& reasons) {
        std::vector<std::string> texts;
        for (const auto& reason : reasons) texts.push_back("cannot write entry `" + entry + "`: " + reason);
        return texts;
    };
    const struct {
        std::vector<ZipItem> items;
        std::vector<std::string> errors;  // any one of them
    } cases[] = {
        {{{.name = "x/y.dcm", .content = "y"}, {.name = "x", .content = "x"}}, writing("x", replaced_folder)},
        {{{.name = "a", .content = "a"}, {.name = "a\\b.dcm", .content = "b"}}, writing("a\\b.dcm", file_as_folder)},
        {{{.name = "d/" + long_name, .content = "n"}}, writing("d/" + long_name, too_long)},
    };
    for (const auto& c : cases) {
        test::TempDir o;
        const auto result = extract_dicom_zip(zip(make_zip(c.items)), o.path().string());
        ASSERT_FALSE(result) << c.errors.front();
        EXPECT_NE(std::ranges::find(c.errors, result.error()), c.errors.end())
            << result.error() << "\nexpected: " << c.errors.front();
    }

    // A disk that another program fills while the extraction runs, with the
    // same entry stored and deflated.
    for (const std::uint16_t method : {0, 8}) {
        test::SmallFileSystem full(512 << 10);
        if (!full.failure().empty()) GTEST_SKIP() << full.failure();
        const std::string archive = zip(make_zip({{.name = "small.dcm", .content = dicom_bytes()},
                                                  {.name = "CT/big.dcm", .content = std::string(200 << 10, 'b'), .method = method}}));
        test::RecordingJob filler([&](const json::Json& e) {
            if (e.at("entries") == 1) {
                std::ofstream hog(full / "hog", std::ios::binary);
                const std::string block(4096, 'h');
                while (hog.write(block.data(), static_cast<std::streamsize>(block.size()))) {
                }
            }
            return false;
        });
        const auto result = extract_dicom_zip(archive, (full / "out").string(), filler.job());
        ASSERT_FALSE(result) << method;
        EXPECT_EQ(result.error(), "cannot write entry `CT/big.dcm`: No space left on device (os error 28)") << method;
        EXPECT_TRUE(fs::exists(full / "out/small.dcm"));
        EXPECT_TRUE(fs::is_empty(full / "out/CT")) << method;  // no partial file
    }
}

// An archive that declares more than the disk holds is refused before the
// first entry is written, and says how much it needs and how much is free.
TEST_F(ExtractDicomZip, AnArchiveLargerThanTheFreeSpaceIsRefusedBeforeWriting) {
    test::SmallFileSystem small(256 << 10);
    if (!small.failure().empty()) GTEST_SKIP() << small.failure();
    // 1 MiB of zeros deflates to about a kilobyte: the archive itself is small.
    const std::string archive = zip(make_zip({{.name = "small.dcm", .content = dicom_bytes()},
                                              {.name = "CT/big.dcm", .content = std::string(1 << 20, '\0'), .method = 8}}));
    ASSERT_LT(fs::file_size(archive), 8u << 10);
    const auto result = extract_dicom_zip(archive, (small / "study").string());
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), "Nicht genug Speicherplatz zum Entpacken: der ZIP-Container braucht 1.0 MB, frei sind 256.0 KB in " +
                                  (small / "study").string());
    EXPECT_TRUE(fs::is_empty(small.path()));

    // What fits is written.
    const auto fits = extract_dicom_zip(zip(make_zip({{.name = "small.dcm", .content = dicom_bytes()},
                                                      {.name = "CT/IM1", .content = std::string(100 << 10, '\0'), .method = 8}})),
                                        (small / "study").string());
    ASSERT_TRUE(fits) << fits.error();
    EXPECT_EQ(relative_to(fits->files, small / "study"), std::vector<std::string>{"small.dcm"});
}

// A folder of `count` files in a few sub-folders, every third one DICOM,
// packed by 7-Zip; the sum of the files' sizes.
std::uint64_t many_entries(const fs::path& archive, int count) {
    test::TempDir media;
    std::uint64_t bytes = 0;
    for (int i = 0; i < count; ++i) {
        const std::string content = i % 3 == 0 ? dicom_bytes(std::to_string(i)) : std::string(100 + i, 'r');
        test::write_file(media / ("S" + std::to_string(i % 4)) / ("IM" + std::to_string(i)), content);
        bytes += content.size();
    }
    zip_folder_with_7zz(media.path(), archive);
    return bytes;
}

// One report before the first entry and one after each: the count rises by
// one up to the total, the bytes to the sum of the entries' sizes.
TEST_F(ExtractDicomZip, ReportsEachEntry) {
    const std::uint64_t bytes = many_entries(dir / "many.zip", 60);
    test::RecordingJob job;
    const auto files = extract_dicom_zip((dir / "many.zip").string(), out(), job.job());
    ASSERT_TRUE(files) << files.error();
    EXPECT_EQ(files->files.size(), 20u);

    const auto events = job.events();
    ASSERT_FALSE(events.empty());
    const auto total = events[0].at("total").get<std::size_t>();
    EXPECT_GE(total, 60u);  // the files and their folders
    std::vector<std::size_t> entries;
    for (const auto& e : events) {
        EXPECT_EQ(e.at("stage"), "extract");
        EXPECT_EQ(e.at("total"), total);
        const auto n = e.at("entries").get<std::size_t>();
        if (entries.empty() || entries.back() != n) entries.push_back(n);
    }
    std::vector<std::size_t> expected(total + 1);
    for (std::size_t i = 0; i <= total; ++i) expected[i] = i;
    EXPECT_EQ(entries, expected);
    EXPECT_EQ(events.back().at("bytes"), bytes);
}

// Stopped between two entries, the extraction fails and takes back what it
// wrote: folders it created go, what was in the output folder before stays.
TEST_F(ExtractDicomZip, AStopTakesBackWhatWasWritten) {
    many_entries(dir / "many.zip", 60);
    for (const bool existed : {false, true}) {
        SCOPED_TRACE(existed);
        test::TempDir o;
        const fs::path target = o / "study";
        if (existed) test::write_file(target / "S1" / "mine.txt", "kept");
        test::RecordingJob job([](const json::Json& e) { return e.at("entries") == 5; });
        const auto result = extract_dicom_zip((dir / "many.zip").string(), target.string(), job.job());
        EXPECT_EQ(result, std::unexpected(std::string("Entpacken abgebrochen")));
        EXPECT_EQ(job.events().back().at("entries"), 5);
        if (existed) {
            std::vector<fs::path> left;
            for (const auto& e : fs::recursive_directory_iterator(target)) left.push_back(e.path());
            std::sort(left.begin(), left.end());
            EXPECT_EQ(left, (std::vector<fs::path>{target / "S1", target / "S1" / "mine.txt"}));
        } else {
            EXPECT_FALSE(fs::exists(target));
        }
    }
}

// A folder of the output swapped for a link while the extraction runs: the
// stop takes back only what the extraction wrote, never a file of the same
// name where the link leads.
TEST_F(ExtractDicomZip, AStopLeavesFilesBehindAPlantedLinkAlone) {
    const std::string archive = zip(make_zip({{.name = "a/IM1", .content = dicom_bytes("1")},
                                              {.name = "a/IM2", .content = dicom_bytes("2")},
                                              {.name = "b/IM3", .content = dicom_bytes("3")}}));
    const fs::path victim = dir / "victim";
    test::write_file(victim / "IM1", "not the extraction's");
    const fs::path a = dir / "out" / "a";
    std::string no_link;
    test::RecordingJob job([&](const json::Json& e) {
        if (e.at("entries") != 2) return false;
        fs::rename(a, dir / "a.moved");
        no_link = test::make_link(victim, a);
        return true;
    });
    const auto result = extract_dicom_zip(archive, out(), job.job());
    EXPECT_EQ(result, std::unexpected(std::string("Entpacken abgebrochen")));
    EXPECT_EQ(test::read_file(victim / "IM1"), "not the extraction's");
    if (!no_link.empty()) GTEST_SKIP() << no_link;
}

}  // namespace
}  // namespace qz::files
