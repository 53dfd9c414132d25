/*
 * Checks the ZIP reader against archives written by 7-Zip, Python's zipfile, Info-ZIP and the
 * helper make_zip, comparing every file's bytes through read_archive. read_archive opens an
 * archive, skips directories and collects each entry's content through read_all's streaming
 * callback. Before each fixture test, SetUp writes four source files into a temporary directory,
 * and the tests build archives from them or from hand-made bytes. Other tests patch bytes of good
 * archives at offsets taken from the ZIP layout. Damage, encryption, unknown methods, corrupt data
 * and an oversized dictionary must each end in an error text, and stored fuzzer findings must end
 * without a crash.
 */
#include "files/zip_archive.hpp"
#include "support/os_texts.hpp"
#include "support/process.hpp"
#include "support/temp_dir.hpp"
#include "support/zip_writer.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <map>

namespace qz::files::zip {
namespace {

namespace fs = std::filesystem;
using test::make_zip;
using test::ZipItem;

// Compressible but not trivial: words from a small alphabet, some noise.
std::string sample(std::size_t size, unsigned seed) {
    std::string s;
    s.reserve(size);
    // The seed goes through a multiplication so that seeds 1, 2 and 3 start from different states.
    // Each loop step then advances x by a linear congruential update, so the output is fixed for a
    // given seed and SetUp's expected contents always match what was written.
    std::uint32_t x = seed * 2654435761u + 1;
    while (s.size() < size) {
        x = x * 1103515245u + 12345u;
        // When bits 16 and up of x are a multiple of 7, about one step in seven, an arbitrary byte
        // from bits 8 to 15 goes in, which may be zero or above 0x7F. Otherwise a letter from a to
        // f goes in, chosen by bits 20 and up.
        s.push_back((x >> 16) % 7 == 0 ? static_cast<char>(x >> 8) : static_cast<char>('a' + (x >> 20) % 6));
    }
    return s;
}

// Appends each chunk the reader hands to the callback. Returning success from the callback lets
// the read go on, and a failed read comes back as its error text instead of partial content.
std::expected<std::string, std::string> read_all(const Archive& archive, const Entry& entry) {
    std::string out;
    auto ok = archive.read(entry, [&](std::span<const std::uint8_t> d) -> std::expected<void, std::string> {
        out.append(reinterpret_cast<const char*>(d.data()), d.size());
        return {};
    });
    if (!ok) return std::unexpected(ok.error());
    return out;
}

// EXPECT rather than ASSERT keeps going past a failed open or entry, so one run reports every
// broken entry. A failed entry is stored as "<failed>", which also makes the caller's map
// comparison fail. Directory entries are left out, so an archive that records sub/ still equals
// the fixture's map, which holds files only.
std::map<std::string, std::string> read_archive(const std::string& path) {
    auto archive = Archive::open(path);
    EXPECT_TRUE(archive) << archive.error();
    std::map<std::string, std::string> files;
    if (!archive) return files;
    for (const auto& e : archive->entries()) {
        if (e.is_directory()) continue;
        auto content = read_all(*archive, e);
        EXPECT_TRUE(content) << e.name << ": " << content.error();
        files[e.name] = content.value_or("<failed>");
    }
    return files;
}

class ZipArchive : public ::testing::Test {
protected:
    void SetUp() override {
        // Keys are paths relative to src, the names an archiver gives when pointed at src. The
        // zero-byte "empty" covers an entry with no data, and 700,000 sample bytes cover a long
        // stream.
        originals = {{"big.bin", sample(700'000, 1)}, {"small.txt", "hello"}, {"empty", ""},
                     {"sub/nested.dcm", sample(70'000, 2)}};
        for (const auto& [name, content] : originals) test::write_file(dir / ("src/" + name), content);
    }

    std::string path(const std::string& name) const { return (dir / name).string(); }

    test::TempDir dir;
    std::map<std::string, std::string> originals;
};

TEST_F(ZipArchive, ReadsWhat7ZipWritesWithEveryMethod) {
    // Each method writes its own archive named after it, so a failure message and the file left on
    // disk point to one method.
    for (const char* method : {"Copy", "Deflate", "Deflate64", "BZip2", "LZMA"}) {
        const std::string zip = path(std::string(method) + ".zip");
        // Archiving src/. rather than src stores names relative to src, such as sub/nested.dcm.
        // -bd and -bso0 silence the progress indicator and standard output, so made.err carries
        // only the errors.
        const auto made = test::run_process("/usr/bin/7zz", {"a", "-tzip", std::string("-mm=") + method, "-bd", "-bso0",
                                                             zip, (dir / "src").string() + "/."});
        // ASSERT ends the test here, since there is no archive to read when 7-Zip fails.
        ASSERT_EQ(made.exit_code, 0) << made.err;
        EXPECT_EQ(read_archive(zip), originals) << method;
    }
}

TEST_F(ZipArchive, ReadsWhatPythonWritesWithEveryMethod) {
    for (const char* method : {"ZIP_STORED", "ZIP_DEFLATED", "ZIP_BZIP2", "ZIP_LZMA"}) {
        const std::string zip = path(std::string(method) + ".zip");
        // os.walk with relpath gives the same relative names as the 7-Zip run, sub/nested.dcm
        // included. The method constant is spliced into the script text.
        const std::string script =
            "import os, sys, zipfile\n"
            "with zipfile.ZipFile(sys.argv[1], 'w', zipfile." + std::string(method) + ") as z:\n"
            "    for root, _, files in os.walk(sys.argv[2]):\n"
            "        for f in files:\n"
            "            p = os.path.join(root, f)\n"
            "            z.write(p, os.path.relpath(p, sys.argv[2]))\n";
        // The archive path and the source directory reach the script as sys.argv[1] and
        // sys.argv[2].
        const auto made = test::run_process("/usr/bin/python3", {"-c", script, zip, (dir / "src").string()});
        ASSERT_EQ(made.exit_code, 0) << made.err;
        EXPECT_EQ(read_archive(zip), originals) << method;
    }
}

TEST_F(ZipArchive, XzZstandardZip64DescriptorsAndNames) {
    const std::string data = sample(300'000, 3);
    // make_zip writes what the archivers used elsewhere do not: methods 95 and 93 (XZ and
    // Zstandard, by the note in the zeros test), a ZIP64 entry, a data descriptor, names in code
    // page 437 and in flagged UTF-8, and a ZIP64 end record.
    test::write_file(dir / "gen.zip",
                     make_zip({{.name = "a.xz.dcm", .content = data, .method = 95},
                               {.name = "b.zst.dcm", .content = data, .method = 93},
                               {.name = "c.z64.dcm", .content = "zip64", .method = 8, .zip64 = true},
                               {.name = "d.desc.dcm", .content = data, .method = 8, .descriptor = true},
                               {.name = "M\x81ller\\\x8E.dcm", .content = "cp437"},
                               {.name = "Gr\xC3\xBC\xC3\x9F" "e.dcm", .content = "utf8", .utf8 = true}},
                              /*zip64_end=*/true));
    const auto files = read_archive(path("gen.zip"));
    // The code page 437 name comes back as UTF-8, with 0x81 read as ü and 0x8E as Ä. The backslash
    // stays a character of the name, not a separator.
    EXPECT_EQ(files, (std::map<std::string, std::string>{{"a.xz.dcm", data},
                                                         {"b.zst.dcm", data},
                                                         {"c.z64.dcm", "zip64"},
                                                         {"d.desc.dcm", data},
                                                         {"Müller\\Ä.dcm", "cp437"},
                                                         {"Grüße.dcm", "utf8"}}));
}

TEST_F(ZipArchive, NamesFlaggedUtf8ThatAreNotGetReplacementCharacters) {
    // Each invalid byte run becomes U+FFFD. In the first name, 0xFF is replaced, and so is the
    // lead byte 0xC3, because the "(" after it is no continuation byte. In the second name, the
    // two bytes of a three-byte sequence cut off at the end give a single U+FFFD.
    test::write_file(dir / "names.zip", make_zip({{.name = "bad\xFF\xC3(.dcm", .content = "1", .utf8 = true},
                                                  {.name = "cut\xE2\x82", .content = "2", .utf8 = true}}));
    EXPECT_EQ(read_archive(path("names.zip")),
              (std::map<std::string, std::string>{{"bad\uFFFD\uFFFD(.dcm", "1"}, {"cut\uFFFD", "2"}}));
}

// The Info-ZIP Unicode Path extra field names the entry when it was made for
// the name in the header; otherwise the header's own name counts.
TEST_F(ZipArchive, TheUnicodePathExtraFieldNamesTheEntryWhenItMatches) {
    const std::string juergen = "J\u00FCrgen.dcm";
    const std::string raw_utf8 = "J\xC3\xBCrgen.dcm";  // UTF-8 bytes without flag 11
    const std::string cp437 = "J\x81rgen.dcm";          // the same name in code page 437
    // Another extra field in front, as archivers write a time stamp first.
    const std::string timestamp = std::string("\x55\x54\x05\x00\x01\x00\x00\x00\x00", 9);
    // Each case holds the header name and extra field for make_zip and the name the reader must
    // report. The content is set to the case's own text, so a mix-up between cases shows in the
    // map.
    const struct {
        const char* what;
        ZipItem item;
        std::string name;
    } cases[] = {
        {"UTF-8 bytes, no flag, no field: code page 437", {.name = raw_utf8}, "J\u251C\u255Drgen.dcm"},
        {"UTF-8 bytes, no flag, the field", {.name = raw_utf8, .extra = test::unicode_path_extra(raw_utf8, juergen)},
         juergen},
        {"code page 437 and the field", {.name = cp437, .extra = test::unicode_path_extra(cp437, juergen)}, juergen},
        {"after another field", {.name = cp437, .extra = timestamp + test::unicode_path_extra(cp437, juergen)}, juergen},
        {"flagged UTF-8 and the field", {.name = "a.dcm", .utf8 = true, .extra = test::unicode_path_extra("a.dcm", juergen)},
         juergen},
        {"made for another name (renamed since)", {.name = cp437, .extra = test::unicode_path_extra("old.dcm", "old.dcm")},
         "J\u00FCrgen.dcm"},
        {"a version not known", {.name = cp437, .extra = test::unicode_path_extra(cp437, "x.dcm", 2)}, juergen},
        {"no UTF-8 in the field", {.name = "a.dcm", .extra = test::unicode_path_extra("a.dcm", "b\xFF.dcm")}, "a.dcm"},
        {"an empty name in the field", {.name = "a.dcm", .extra = test::unicode_path_extra("a.dcm", "")}, "a.dcm"},
    };
    // Worked from the table: the UTF-8 bytes C3 BC read as code page 437 give U+251C U+255D. A
    // field made for old.dcm, or with version 2, is ignored, and the header's 0x81 reads as ü, so
    // the name is still Jürgen.dcm. A field with invalid UTF-8 or an empty name falls back to the
    // header's a.dcm.
    for (const auto& c : cases) {
        ZipItem item = c.item;
        item.content = c.what;
        // names.zip is rewritten for every case, so each read sees only that case's one-entry
        // archive.
        test::write_file(dir / "names.zip", make_zip({item}));
        EXPECT_EQ(read_archive(path("names.zip")), (std::map<std::string, std::string>{{c.name, c.what}})) << c.what;
    }
}

// Long runs of one byte (blank or padded images) compress so far that the
// decoder still holds output when the last input has gone in; sizes just past
// multiples of 64 KiB meet the end of a read there.
TEST_F(ZipArchive, LongRunsOfZerosFromEveryArchiver) {
    // Keys are "z" plus the size. The map orders them as strings, not by number, which is also the
    // order the Python lambda's sorted() gives.
    std::map<std::string, std::string> zeros;
    for (const std::size_t size :
         {65'535, 65'536, 65'537, 65'600, 131'071, 131'072, 131'073, 196'609, 1'048'576, 1'048'600}) {
        zeros["z" + std::to_string(size)] = std::string(size, '\0');
    }
    const fs::path src = dir / "zeros";
    for (const auto& [name, content] : zeros) test::write_file(src / name, content);

    // Entries are named by bare file name, so they equal the map's keys. The method constant is
    // spliced into the script.
    const auto python = [&](const std::string& zip, const std::string& method) {
        return test::run_process("/usr/bin/python3",
                                 {"-c",
                                  "import os, sys, zipfile\n"
                                  "with zipfile.ZipFile(sys.argv[1], 'w', zipfile." + method + ") as z:\n"
                                  "    for f in sorted(os.listdir(sys.argv[2])):\n"
                                  "        z.write(os.path.join(sys.argv[2], f), f)\n",
                                  zip, src.string()});
    };
    const auto seven_zip = [&](const std::string& zip, const std::string& method) {
        return test::run_process("/usr/bin/7zz", {"a", "-tzip", "-mm=" + method, "-bd", "-bso0", zip, src.string() + "/."});
    };
    const auto info_zip = [&](const std::string& zip, const std::string& level) {
        // The paths arrive as $1 and $2 of the shell script rather than inside its text, and "sh"
        // fills $0. The cd lets the * glob yield bare file names, and exec makes zip's exit code
        // the one checked.
        return test::run_process("/bin/sh", {"-c", "cd \"$1\" && exec zip -q " + level + " \"$2\" *", "sh", src.string(), zip});
    };
    // Each archiver carries a name for messages and a callable that writes its archive to the
    // given path, with its method or level bound in the lambda.
    const struct {
        std::string name;
        std::function<test::ProcessResult(const std::string&)> make;
    } archivers[] = {
        {"python deflate", [&](const std::string& z) { return python(z, "ZIP_DEFLATED"); }},
        {"python bzip2", [&](const std::string& z) { return python(z, "ZIP_BZIP2"); }},
        {"python lzma", [&](const std::string& z) { return python(z, "ZIP_LZMA"); }},
        {"info-zip -6", [&](const std::string& z) { return info_zip(z, "-6"); }},
        {"info-zip -9", [&](const std::string& z) { return info_zip(z, "-9"); }},
        {"7zz deflate", [&](const std::string& z) { return seven_zip(z, "Deflate"); }},
        {"7zz deflate64", [&](const std::string& z) { return seven_zip(z, "Deflate64"); }},
        {"7zz bzip2", [&](const std::string& z) { return seven_zip(z, "BZip2"); }},
    };
    for (const auto& archiver : archivers) {
        const std::string zip = path(archiver.name + ".zip");
        const auto made = archiver.make(zip);
        ASSERT_EQ(made.exit_code, 0) << archiver.name << ": " << made.err;
        // EXPECT_TRUE on == rather than EXPECT_EQ keeps gtest from printing both maps on a
        // failure, and their values run past a mebibyte of zeros.
        EXPECT_TRUE(read_archive(zip) == zeros) << archiver.name;  // read_archive names a failed entry
    }

    // XZ and Zstandard, which no archiver here writes into a ZIP.
    for (const std::uint16_t method : {93, 95}) {
        std::vector<ZipItem> items;
        for (const auto& [name, content] : zeros) items.push_back({.name = name, .content = content, .method = method});
        // gen.zip is overwritten for the second method, so each read covers only the archive just
        // written.
        test::write_file(dir / "gen.zip", make_zip(items));
        EXPECT_TRUE(read_archive(path("gen.zip")) == zeros) << "method " << method;
    }
}

TEST_F(ZipArchive, EncryptedEntriesAreRefused) {
    const std::string zip = path("secret.zip");
    ASSERT_EQ(test::run_process("/usr/bin/7zz", {"a", "-tzip", "-pgeheim", "-bd", "-bso0", zip,
                                                 (dir / "src/small.txt").string()})
                  .exit_code,
              0);
    // Opening must succeed. Both locating the entry's data and reading it must then return the
    // same unsupported-archive text, so either path refuses the entry.
    auto archive = Archive::open(zip);
    ASSERT_TRUE(archive) << archive.error();
    const auto& entry = archive->entries().at(0);
    EXPECT_EQ(archive->locate(entry).error(), "unsupported Zip archive: Password required to decrypt file");
    EXPECT_EQ(read_all(*archive, entry).error(), "unsupported Zip archive: Password required to decrypt file");
}

TEST_F(ZipArchive, DamageEndsInAnErrorText) {
    const std::string good = make_zip({{.name = "x.dcm", .content = sample(5000, 4), .method = 8}});
    // The offsets below count from the first central directory header (PK\x01\x02) and from the
    // end-of-central-directory record (PK\x05\x06), following the ZIP layout.
    const auto cd = good.find("PK\x01\x02");
    const auto end = good.find("PK\x05\x06");
    std::string past_end = good;  // central directory offset beyond the file
    // Bytes 16 to 19 of the end record hold the directory offset. Setting the low and high bytes
    // to 0x7F makes it at least 0x7F000000, far past this small file.
    past_end[end + 16] = '\x7F';
    past_end[end + 19] = '\x7F';
    std::string absurd_count = good;
    // Bytes 10 and 11 of the end record hold the total entry count. 0xFFFF entries cannot fit in a
    // directory that holds one header.
    absurd_count[end + 10] = '\xFF';
    absurd_count[end + 11] = '\xFF';
    std::string bad_local = good;
    // Bytes 42 to 45 of the central header hold the local header offset. Changing its low byte to
    // 0x10 sends the reader to a place where, as the expected text says, it finds no valid local
    // header.
    bad_local[cd + 42] = '\x10';  // local header offset into the data
    std::string huge_entry = good;  // declared size far past the data
    // Bytes 20 to 23 of the central header hold the compressed size. A low byte of 0xFF and a high
    // byte of 0x7F make it at least 0x7F0000FF, more than the file holds.
    huge_entry[cd + 20] = '\xFF';
    huge_entry[cd + 23] = '\x7F';

    struct Case {
        std::string name;
        std::string bytes;
        std::string open_error;  // empty: opens, then reading fails
        std::string read_error;
    };
    // A case with an open_error must fail in Archive::open. The rest must open and then fail in
    // read_all on the first entry. For "truncated directory", the end record still gives the old
    // directory's offset and size, but only 10 bytes of that directory are left in front of it.
    const Case cases[] = {
        {"not a zip", "just text", "invalid Zip archive: could not find central directory end", ""},
        {"empty file", "", "invalid Zip archive: could not find central directory end", ""},
        {"truncated directory", good.substr(0, cd + 10) + good.substr(end),
         "invalid Zip archive: central directory offset out of range", ""},
        {"directory past the end", past_end, "invalid Zip archive: central directory offset out of range", ""},
        {"absurd entry count", absurd_count, "invalid Zip archive: entry count larger than the directory", ""},
        {"bad local header", bad_local, "", "invalid Zip archive: bad local header of x.dcm"},
        {"data past the end", huge_entry, "", "invalid Zip archive: data of x.dcm runs past the end of the file"},
        {"checksum", make_zip({{.name = "x.dcm", .content = "abc", .crc_delta = 1}}), "",
         "i/o error: Invalid checksum of entry x.dcm"},
        {"unknown method", [] {
             auto z = make_zip({{.name = "x.dcm", .content = "abc"}});
             // Byte 10 of the central header is the method. Only the central copy changes, so the
             // archive still opens and the method is refused only when the entry is read.
             z[z.find("PK\x01\x02") + 10] = 99;
             return z;
         }(), "", "unsupported Zip archive: Compression method 99 not supported"},
    };
    for (const auto& c : cases) {
        test::write_file(dir / "damaged.zip", c.bytes);
        auto archive = Archive::open(path("damaged.zip"));
        if (!c.open_error.empty()) {
            ASSERT_FALSE(archive) << c.name;
            EXPECT_EQ(archive.error(), c.open_error) << c.name;
            continue;
        }
        ASSERT_TRUE(archive) << c.name << ": " << archive.error();
        const auto content = read_all(*archive, archive->entries().at(0));
        ASSERT_FALSE(content) << c.name;
        EXPECT_EQ(content.error(), c.read_error) << c.name;
    }
}

TEST_F(ZipArchive, CorruptCompressedDataIsAnIoError) {
    auto z = make_zip({{.name = "x.dcm", .content = sample(20000, 5), .method = 8}});
    // The local header's 30 fixed bytes and the five-byte name come first, so flipping bytes 40 to
    // 139 lands after them. The test expects the decompressor, not the header check, to fail.
    for (std::size_t i = 40; i < 140; ++i) z[i] = static_cast<char>(z[i] ^ 0x5A);
    test::write_file(dir / "corrupt.zip", z);
    auto archive = Archive::open(path("corrupt.zip"));
    ASSERT_TRUE(archive);
    const auto content = read_all(*archive, archive->entries().at(0));
    ASSERT_FALSE(content);
    // Only the i/o prefix and the entry's name are required, and the rest of the wording is left
    // open.
    EXPECT_TRUE(content.error().starts_with("i/o error: ")) << content.error();
    EXPECT_NE(content.error().find("x.dcm"), std::string::npos) << content.error();
}

// Inputs the fuzzer once found troublesome: each must end in entries or an
// error text, within bounded memory.
TEST(ZipFuzzFindings, EndCleanly) {
    const fs::path findings = fs::path(QZ_SOURCE_DIR) / "tests/fixtures/zip-fuzz";
    int count = 0;
    for (const auto& file : fs::directory_iterator(findings)) {
        ++count;
        auto archive = Archive::open(file.path().string());
        // A failed open with an error text is an accepted outcome for a finding.
        if (!archive) continue;
        for (const auto& e : archive->entries()) {
            std::uint64_t produced = 0;
            (void)archive->read(e, [&](std::span<const std::uint8_t> d) -> std::expected<void, std::string> {
                produced += d.size();
                if (produced > (64u << 20)) return std::unexpected(std::string("cap"));
                return {};
            });
        }
    }
    // Keeps an empty fixtures directory from passing with nothing checked.
    EXPECT_GT(count, 0);
}

TEST(ZipLimits, HugeLzmaDictionaryIsRefusedNotAllocated) {
    // An XZ-in-ZIP entry is easy to build; LZMA properties with a 4 GiB
    // dictionary go into a hand-made method 14 entry.
    std::string lzma_entry = std::string("\x09\x14\x05\x00", 4) + std::string("\x5D\xFF\xFF\xFF\xFF", 5) +
                             std::string(64, '\0');
    test::TempDir dir;
    auto z = make_zip({{.name = "x.dcm", .content = lzma_entry}});
    // Mark it as LZMA after the fact: the stored bytes are the LZMA stream.
    z[z.find("PK\x03\x04") + 8] = 14;
    // The central header's method byte is patched as well, so both headers name method 14 for the
    // same stored bytes.
    z[z.find("PK\x01\x02") + 10] = 14;
    test::write_file(dir / "big-dict.zip", z);
    auto archive = Archive::open((dir / "big-dict.zip").string());
    ASSERT_TRUE(archive);
    const auto content = read_all(*archive, archive->entries().at(0));
    ASSERT_FALSE(content);
    // The read must fail on the dictionary size given in the properties, with a message that
    // states the 256 MiB limit.
    EXPECT_EQ(content.error(), "i/o error: LZMA data needs more than 256 MiB to decode in entry x.dcm (LZMA)");
}

TEST_F(ZipArchive, MissingFileIsTheSystemError) {
    // Expects the platform's own not-found text from os_text, so the system's error passes through
    // unchanged.
    EXPECT_EQ(Archive::open(path("missing.zip")).error(), test::os_text(test::OsFailure::not_found));
}

}  // namespace
}  // namespace qz::files::zip
