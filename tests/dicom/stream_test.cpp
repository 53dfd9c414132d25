// Files sent while they are read: what arrives is what the first reading
// saw, a file that changes on the way never counts as sent, a stop in the
// middle of a large file ends it before its last fragment, and conversions
// (between uncompressed syntaxes, and JPEG 2000 decoded frame by frame)
// arrive complete. Fixtures are made here, with pydicom.
#include "dicom/dicom_file.hpp"
#include "dicom/storage_sender.hpp"
#include "platform/digest.hpp"
#include "support/dicom_peers.hpp"
#include "support/fake_scp.hpp"
#include "support/process.hpp"
#include "support/pydicom_files.hpp"
#include "support/recording_job.hpp"
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <iterator>
#include <optional>
#include <utility>

namespace qz::dicom {
namespace {

namespace fs = std::filesystem;
using test::FakeScp;
using test::ScpScript;

constexpr Timeouts kPatient = kStorageTimeouts;
const fs::path kFiles = test::pydicom_test_files();

std::string file(const std::string& name) { return (kFiles / name).string(); }

std::string bytes_of(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
}

// An Explicit VR Little Endian image in `dir` of about `megabytes` MB: a
// private OB value and the pixel data both larger than the parser keeps in
// memory, so that the file has values read from disk as they are sent.
// Sends one file to `scp` on its own; the file the node stored, once it did.
std::optional<std::filesystem::path> sent_alone(test::StoreScp& scp, const std::string& path) {
    const auto r = dicom_send({{path}, "STORE", "127.0.0.1", scp.port(), "QZTEST"}, kPatient);
    if (!r) {
        ADD_FAILURE() << r.error();
        return std::nullopt;
    }
    if (r->sent != 1u) {
        ADD_FAILURE() << (r->errors.empty() ? "not sent" : r->errors[0]);
        return std::nullopt;
    }
    auto received = scp.received();
    if (received.size() != 1u) {
        ADD_FAILURE() << received.size() << " files stored";
        return std::nullopt;
    }
    return received[0];
}

std::string large_image(const test::TempDir& dir, const std::string& name, int megabytes) {
    const std::string path = (dir.path() / name).string();
    const auto made = test::run_process(
        "/usr/bin/python3",
        {"-c",
         "import sys, os\n"
         "from pydicom.dataset import Dataset, FileMetaDataset\n"
         "from pydicom.uid import ExplicitVRLittleEndian, SecondaryCaptureImageStorage, generate_uid\n"
         "meta = FileMetaDataset()\n"
         "meta.MediaStorageSOPClassUID = SecondaryCaptureImageStorage\n"
         "meta.MediaStorageSOPInstanceUID = generate_uid()\n"
         "meta.TransferSyntaxUID = ExplicitVRLittleEndian\n"
         "d = Dataset(); d.file_meta = meta\n"
         "d.SOPClassUID = meta.MediaStorageSOPClassUID; d.SOPInstanceUID = meta.MediaStorageSOPInstanceUID\n"
         "d.PatientName = 'STREAM^TEST'\n"
         "d.add_new(0x00091010, 'LO', 'QZ TEST'); d.add_new(0x00091011, 'OB', os.urandom(200000))\n"
         "frames = int(sys.argv[2])\n"
         "d.Rows = d.Columns = 512; d.NumberOfFrames = frames\n"
         "d.BitsAllocated = d.BitsStored = 16; d.HighBit = 15; d.SamplesPerPixel = 1\n"
         "d.PhotometricInterpretation = 'MONOCHROME2'; d.PixelRepresentation = 0\n"
         "d.PixelData = os.urandom(512 * 1024) * frames\n"
         "d.is_little_endian = True; d.is_implicit_VR = False\n"
         "d.save_as(sys.argv[1], write_like_original=False)\n",
         path, std::to_string(megabytes * 2)});
    EXPECT_EQ(made.exit_code, 0) << made.err;
    return path;
}

// The data set of a DICOM file: its bytes after the meta information.
std::string data_set_of(const fs::path& path) {
    const auto facts = inspect_dicom_file(path.string());
    EXPECT_TRUE(facts) << facts.error();
    return facts ? bytes_of(path).substr(facts->data_set_offset) : std::string();
}

// Changes one byte near the end of the file, its size kept.
void flip_late_byte(const std::string& path) {
    std::fstream f(path, std::ios::in | std::ios::out | std::ios::binary);
    f.seekg(-100, std::ios::end);
    const char c = static_cast<char>(f.get());
    f.seekp(-100, std::ios::end);
    f.put(static_cast<char>(c ^ 0x5A));
}

// The digest the checks rest on is SHA-256 as published (FIPS 180-2's
// examples), and one object hashes again from nothing after each digest.
TEST(StoreStream, TheDigestIsSha256) {
    const auto hex = [](const platform::Digest& d) {
        std::string out;
        for (const auto b : d) {
            const char* digits = "0123456789abcdef";
            out += digits[b >> 4];
            out += digits[b & 15];
        }
        return out;
    };
    platform::Sha256 hash;
    const std::string abc = "abc";
    hash.update({reinterpret_cast<const std::uint8_t*>(abc.data()), abc.size()});
    EXPECT_EQ(hex(hash.finish()), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
    EXPECT_EQ(hex(hash.finish()), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
}

// Stored files go out as stored, read from disk: storescp (keeping every
// byte as received) holds the very data sets of the files.
TEST(StoreStream, StoredFilesArriveByteForByte) {
    test::TempDir dir;
    const std::vector<std::string> files = {large_image(dir, "large.dcm", 8), file("CT_small.dcm")};
    test::StoreScp scp({"--bit-preserving"});
    const auto r = dicom_send({files, "STORE", "127.0.0.1", scp.port(), "QZTEST"}, kPatient);
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(r->sent, 2u) << (r->errors.empty() ? "" : r->errors[0]);
    const auto received = scp.received();
    ASSERT_EQ(received.size(), 2u);
    std::vector<std::string> sent = {data_set_of(files[0]), data_set_of(files[1])};
    std::vector<std::string> held = {data_set_of(received[0]), data_set_of(received[1])};
    std::sort(sent.begin(), sent.end());
    std::sort(held.begin(), held.end());
    EXPECT_TRUE(sent == held);
}

// A large Explicit VR file reaches a node that takes Implicit VR only,
// converted while it is sent; pydicom reads the same values from both.
TEST(StoreStream, ALargeFileIsConvertedForAnImplicitOnlyPeer) {
    test::TempDir dir;
    const std::string large = large_image(dir, "large.dcm", 8);
    test::StoreScp scp({"+xi"});
    const auto received = sent_alone(scp, large);
    ASSERT_TRUE(received);
    const auto compared = test::run_process(
        "/usr/bin/python3",
        {"-c",
         "import sys, pydicom\n"
         "a = pydicom.dcmread(sys.argv[1]); b = pydicom.dcmread(sys.argv[2])\n"
         "assert b.file_meta.TransferSyntaxUID == '1.2.840.10008.1.2', b.file_meta.TransferSyntaxUID\n"
         "assert a.PixelData == b.PixelData, 'pixel data differs'\n"
         "assert a[0x00091011].value == b[0x00091011].value, 'private value differs'\n"
         "assert a.PatientName == b.PatientName and a.SOPInstanceUID == b.SOPInstanceUID\n",
         large, received->string()});
    EXPECT_EQ(compared.exit_code, 0) << compared.err;
}

// A file that changes after its first reading, in a value read from disk as
// it is sent, is detected before its last fragment: the association is
// aborted, the node keeps nothing of it, and the files after it go out on a
// new association. Against storescp and, for what crossed the wire, the
// scripted peer. The same for a stop in the middle of a large file, which
// leaves the rest of the batch not sent.
TEST(StoreStream, AChangedOrStoppedFileNeverArrivesWhole) {
    test::TempDir dir;
    const std::string ct = file("CT_small.dcm");
    struct Case {
        const char* name;
        int megabytes;
        bool stop;  // else: change
        std::vector<std::string> errors;  // after the large file
    };
    const std::string cancelled = ct + ": Nicht gesendet: abgebrochen";
    const std::vector<Case> cases = {
        {"changed", 8, false, {}},
        {"stopped", 200, true, {cancelled}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string large = large_image(dir, std::string(c.name) + ".dcm", c.megabytes);
        std::vector<std::string> errors = {large + (c.stop ? ": Nicht gesendet: abgebrochen"
                                                           : ": Datei hat sich während des Sendens geändert")};
        errors.insert(errors.end(), c.errors.begin(), c.errors.end());
        const std::uint32_t sent = c.stop ? 1 : 2;
        // Steered from the report made as the large file's turn begins: its
        // first reading is done, its sending has not started.
        bool flipped = false;
        const auto steer = [&](const json::Json& e) {
            if (e.at("file") != large || e.at("done") != 1) return false;
            if (c.stop) return true;
            if (!std::exchange(flipped, true)) flip_late_byte(large);
            return false;
        };
        for (const bool real : {true, false}) {
            flipped = false;
            SCOPED_TRACE(real ? "storescp" : "scripted peer");
            const auto copy = (dir.path() / ("copy-" + std::string(c.name) + ".dcm")).string();
            fs::copy_file(large, copy, fs::copy_options::overwrite_existing);
            std::optional<test::StoreScp> scp;
            std::optional<FakeScp> fake;
            if (real) scp.emplace(); else fake.emplace(ScpScript{});
            test::RecordingJob job(steer);
            const std::uint16_t port = real ? scp->port() : fake->port();
            const auto r = dicom_send({{ct, large, ct}, "STORE", "127.0.0.1", port, "QZTEST"}, kPatient, job.job());
            ASSERT_TRUE(r) << r.error();
            EXPECT_EQ(r->sent, sent);
            EXPECT_EQ(r->errors, errors);
            EXPECT_EQ(r->sent + r->failed, 3u);
            if (real) {
                // CT_small twice is one file to storescp; the large one is not there.
                const auto received = scp->received();
                EXPECT_EQ(received.size(), 1u);
                for (const auto& held : received) EXPECT_LT(fs::file_size(held), 100000u) << held;
            } else {
                const auto& rec = fake->finish();
                EXPECT_EQ(rec.data_sets.size(), sent);  // only complete data sets are kept
                EXPECT_EQ(rec.associations, c.stop ? 1 : 2);
                for (const auto& data : rec.data_sets) EXPECT_LT(data.size(), 100000u);  // CT_small's
            }
            fs::copy_file(copy, large, fs::copy_options::overwrite_existing);
        }
        fs::remove(large);
    }
}

// A multi-frame JPEG 2000 image reaches a node that takes uncompressed
// images only, decoded frame by frame, with the pixels pydicom decodes.
TEST(StoreStream, AMultiFrameJpeg2000IsDecodedFrameByFrame) {
    test::TempDir dir;
    const std::string frames = (dir.path() / "frames.dcm").string();
    const auto made = test::run_process("/usr/bin/python3",
                                        {"-c",
                                         "import sys, pydicom\n"
                                         "from pydicom.encaps import generate_pixel_data_frame, encapsulate\n"
                                         "d = pydicom.dcmread(sys.argv[1])\n"
                                         "frame = next(generate_pixel_data_frame(d.PixelData))\n"
                                         "d.PixelData = encapsulate([frame] * 3)\n"
                                         "d.NumberOfFrames = 3\n"
                                         "d.save_as(sys.argv[2])\n",
                                         file("MR_small_jp2klossless.dcm"), frames});
    ASSERT_EQ(made.exit_code, 0) << made.err;
    test::StoreScp scp({"+xi"});
    const auto received = sent_alone(scp, frames);
    ASSERT_TRUE(received);
    const auto compared = test::run_process(
        "/usr/bin/python3",
        {"-c",
         "import sys, warnings, numpy, pydicom\n"
         "warnings.simplefilter('ignore')\n"
         "a = pydicom.dcmread(sys.argv[1]); b = pydicom.dcmread(sys.argv[2])\n"
         "x = a.pixel_array; y = b.pixel_array\n"
         "assert x.shape == y.shape == (3, 64, 64), (x.shape, y.shape)\n"
         "assert numpy.array_equal(x.astype('int64'), y.astype('int64')), 'pixels differ'\n",
         frames, received->string()});
    EXPECT_EQ(compared.exit_code, 0) << compared.err;
}

}  // namespace
}  // namespace qz::dicom
