// Whether a file is a whole ZIP archive, against archives written by
// Python's zipfile and 7-Zip: every archive whole passes, every archive cut
// anywhere fails, and a local header that tells another story fails.
#include "files/zip_check.hpp"
#include "support/process.hpp"
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

namespace qz::files::zip {
namespace {

namespace fs = std::filesystem;

// The archives, each named for what it shows.
constexpr const char* kMakeArchives = R"PY(
import io, os, sys, zipfile
out = sys.argv[1]
dicom = bytes(128) + b"DICM" + bytes(range(256)) * 4

def write(name, fill, **options):
    with zipfile.ZipFile(os.path.join(out, name), "w", **options) as z:
        fill(z)

write("deflated.zip", lambda z: (z.writestr("a.dcm", dicom), z.writestr("DICOMDIR", b"x" * 300)),
      compression=zipfile.ZIP_DEFLATED)
write("stored-with-comment.zip", lambda z: (z.writestr("a.dcm", dicom), setattr(z, "comment", b"study 1.2.3")))
write("empty.zip", lambda z: None)

# Sizes only after the data, in data descriptors: what an archiver that
# streams writes.
class Stream:
    def __init__(self): self.data = io.BytesIO()
    def write(self, b): return self.data.write(b)
    def flush(self): pass
stream = Stream()
with zipfile.ZipFile(stream, "w", zipfile.ZIP_DEFLATED) as z:
    z.writestr("a.dcm", dicom)
    z.writestr("b.dcm", dicom[::-1])
open(os.path.join(out, "descriptors.zip"), "wb").write(stream.data.getvalue())

# ZIP64 sizes in the local headers.
def zip64_entries(z):
    for name in ("a.dcm", "b.dcm"):
        with z.open(name, "w", force_zip64=True) as f:
            f.write(dicom)
write("zip64-entries.zip", zip64_entries, compression=zipfile.ZIP_DEFLATED)

# More entries than the end record counts: ZIP64 end record and locator.
write("zip64-end.zip", lambda z: [z.writestr("%05d" % i, b"") for i in range(65536)])
)PY";

class ZipCheck : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        dir_ = new test::TempDir;
        const auto made = test::run_process("/usr/bin/python3", {"-c", kMakeArchives, dir_->path().string()});
        ASSERT_EQ(made.exit_code, 0) << made.err;
        const auto deflate64 = test::run_process(
            "/usr/bin/7zz", {"a", "-tzip", "-mm=Deflate64", "-bd", "-bso0", (dir_->path() / "7zz-deflate64.zip").string(),
                             (dir_->path() / "deflated.zip").string()});
        ASSERT_EQ(deflate64.exit_code, 0) << deflate64.err;
    }
    static void TearDownTestSuite() { delete dir_; }

    static fs::path archive(const std::string& name) { return dir_->path() / name; }

    // `name` with its bytes changed by `change`, as a new file.
    static fs::path changed(const std::string& name, const std::function<void(std::string&)>& change) {
        std::string bytes = test::read_file(archive(name));
        change(bytes);
        static int made = 0;
        const fs::path file = dir_->path() / ("changed-" + std::to_string(++made) + "-" + name);
        test::write_file(file, bytes);
        return file;
    }

    static inline test::TempDir* dir_ = nullptr;
};

const std::vector<std::string> kArchives = {"deflated.zip",      "stored-with-comment.zip", "empty.zip",
                                            "descriptors.zip",   "zip64-entries.zip",       "zip64-end.zip",
                                            "7zz-deflate64.zip"};

std::string error_of(const std::expected<void, std::string>& r) { return r ? "(whole)" : r.error(); }

TEST_F(ZipCheck, WholeArchivesPass) {
    for (const auto& name : kArchives) EXPECT_EQ(error_of(check_complete(archive(name))), "(whole)") << name;
}

// A download cut off anywhere (after 17 bytes, inside an entry, inside the
// central directory, inside the end records or the comment) is no archive.
TEST_F(ZipCheck, EveryCutFails) {
    for (const auto& name : kArchives) {
        const std::string bytes = test::read_file(archive(name));
        std::vector<std::size_t> cuts;
        if (bytes.size() < 100'000) {
            for (std::size_t n = 0; n < bytes.size(); ++n) cuts.push_back(n);
        } else {
            // The large one: its start, its middle and each byte of its last kilobyte.
            cuts = {0, 17, bytes.size() / 2};
            for (std::size_t n = bytes.size() - 1024; n < bytes.size(); ++n) cuts.push_back(n);
        }
        // Cut shorter and shorter, the copy truncated in place.
        const fs::path cut = dir_->path() / ("cut-" + name);
        test::write_file(cut, bytes);
        for (auto n = cuts.rbegin(); n != cuts.rend(); ++n) {
            fs::resize_file(cut, *n);
            EXPECT_FALSE(check_complete(cut)) << name << " cut after " << *n << " of " << bytes.size() << " bytes";
        }
    }
}

TEST_F(ZipCheck, FailuresSayWhatIsWrong) {
    const auto local_field = [](std::size_t offset, std::string_view value) {
        return [=](std::string& bytes) { bytes.replace(offset, value.size(), value); };
    };
    const struct {
        fs::path file;
        std::string error;
    } cases[] = {
        {changed("deflated.zip", [](std::string& b) { b.resize(17); }),
         "invalid Zip archive: could not find central directory end"},
        // The comment's last byte missing: the end record is there, the file is not whole.
        {changed("stored-with-comment.zip", [](std::string& b) { b.pop_back(); }),
         "invalid Zip archive: the end record does not end the file"},
        {changed("stored-with-comment.zip", [](std::string& b) { b += "trailing"; }),
         "invalid Zip archive: the end record does not end the file"},
        // The first entry's local header: name at 30, method at 8, CRC-32 at 14.
        {changed("deflated.zip", local_field(30, "b")), "invalid Zip archive: local header of a.dcm names another entry"},
        {changed("deflated.zip", local_field(8, std::string("\0\0", 2))),
         "invalid Zip archive: local header of a.dcm gives another method"},
        {changed("deflated.zip", local_field(14, "\xFF")),
         "invalid Zip archive: local header of a.dcm disagrees with the central directory"},
        {changed("deflated.zip", local_field(0, "PK\x01\x02")), "invalid Zip archive: bad local header of a.dcm"},
        {dir_->path() / "missing.zip", "No such file or directory (os error 2)"},
    };
    for (const auto& c : cases) EXPECT_EQ(error_of(check_complete(c.file)), c.error) << c.file;
}

}  // namespace
}  // namespace qz::files::zip
