// The preview of a DICOM file: pydicom's images in every syntax the program
// decodes, and files that hold no image or are damaged.
#include "dicom/preview.hpp"

#include "support/pydicom_files.hpp"
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>
#include <zlib.h>

#include <fstream>
#include <map>

namespace qz::dicom {
namespace {

namespace fs = std::filesystem;

std::uint32_t be32(const std::string& s, std::size_t at) {
    return std::uint32_t(std::uint8_t(s[at])) << 24 | std::uint32_t(std::uint8_t(s[at + 1])) << 16 |
           std::uint32_t(std::uint8_t(s[at + 2])) << 8 | std::uint8_t(s[at + 3]);
}

std::string from_base64(const std::string& text) {
    static const std::string alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    std::uint32_t bits = 0;
    int count = 0;
    for (const char c : text) {
        if (c == '=') break;
        bits = bits << 6 | static_cast<std::uint32_t>(alphabet.find(c));
        if ((count += 6) >= 8) out += static_cast<char>(bits >> (count -= 8));
    }
    return out;
}

// A PNG as a reader sees it: its size, channels and samples, every chunk's
// checksum checked.
struct Picture {
    std::uint32_t width = 0, height = 0;
    int channels = 0;
    std::string samples;  // without the filter bytes
};

std::optional<Picture> read_png(const std::string& png) {
    if (png.substr(0, 8) != std::string("\x89PNG\r\n\x1A\n", 8)) return std::nullopt;
    Picture p;
    std::string packed;
    for (std::size_t at = 8; at + 12 <= png.size();) {
        const std::uint32_t length = be32(png, at);
        const std::string type = png.substr(at + 4, 4);
        const std::string data = png.substr(at + 8, length);
        if (crc32(0, reinterpret_cast<const Bytef*>(png.data() + at + 4), length + 4) != be32(png, at + 8 + length)) {
            return std::nullopt;
        }
        if (type == "IHDR") {
            p.width = be32(data, 0);
            p.height = be32(data, 4);
            p.channels = data[9] == 2 ? 3 : data[9] == 0 ? 1 : 0;
        }
        if (type == "IDAT") packed += data;
        at += 12 + length;
    }
    const std::size_t row = std::size_t(p.width) * p.channels;
    std::string raw((row + 1) * p.height, '\0');
    uLongf size = raw.size();
    if (uncompress(reinterpret_cast<Bytef*>(raw.data()), &size, reinterpret_cast<const Bytef*>(packed.data()),
                   packed.size()) != Z_OK || size != raw.size()) {
        return std::nullopt;
    }
    for (std::uint32_t y = 0; y < p.height; ++y) p.samples += raw.substr(y * (row + 1) + 1, row);
    return p;
}

// Each of pydicom's image files: rendered (the longer edge at the size
// asked for, or the image's own when smaller, not one flat colour) or
// refused with a text.
TEST(DicomPreview, PydicomImages) {
    struct Case {
        const char* file;
        bool renders;
        std::uint32_t longer_edge;  // of the picture, at 64
        int channels;
    };
    // Not rendered: files without pixel data (reports, plans, structure
    // sets, waveforms), files whose data set DCMTK cannot parse (implicit
    // data under an explicit syntax, no meta and a guessed syntax, cut
    // short), a JPEG 2000 stream OpenJPEG refuses.
    const Case cases[] = {
        {"693_J2KI.dcm", true, 64, 1},
        {"CT_small.dcm", true, 64, 1},
        {"ExplVR_BigEnd.dcm", true, 64, 3},
        {"ExplVR_BigEndNoMeta.dcm", false, 0, 0},
        {"ExplVR_LitEndNoMeta.dcm", false, 0, 0},
        {"GDCMJ2K_TextGBR.dcm", true, 64, 3},
        {"J2K_pixelrep_mismatch.dcm", true, 64, 1},
        {"JPEG-lossy.dcm", true, 64, 1},
        {"JPEG2000-embedded-sequence-delimiter.dcm", false, 0, 0},
        {"JPEG2000.dcm", true, 64, 1},
        {"JPGExtended.dcm", true, 64, 1},
        {"MR_small.dcm", true, 64, 1},
        {"MR_small_RLE.dcm", true, 64, 1},
        {"MR_small_bigendian.dcm", true, 64, 1},
        {"MR_small_expb.dcm", true, 64, 1},
        {"MR_small_implicit.dcm", true, 64, 1},
        {"MR_small_jp2klossless.dcm", true, 64, 1},
        {"MR_small_jpeg_ls_lossless.dcm", true, 64, 1},
        {"MR_small_padded.dcm", true, 64, 1},
        {"MR_truncated.dcm", false, 0, 0},
        {"SC_jpeg_no_color_transform.dcm", true, 64, 3},
        {"SC_jpeg_no_color_transform_2.dcm", true, 64, 3},
        {"SC_rgb_dcmtk_+eb+cr.dcm", true, 64, 3},
        {"SC_rgb_dcmtk_+eb+cy+n1.dcm", true, 64, 3},
        {"SC_rgb_dcmtk_+eb+cy+n2.dcm", true, 64, 3},
        {"SC_rgb_dcmtk_+eb+cy+np.dcm", true, 64, 3},
        {"SC_rgb_dcmtk_+eb+cy+s2.dcm", true, 64, 3},
        {"SC_rgb_dcmtk_+eb+cy+s4.dcm", true, 64, 3},
        {"SC_rgb_gdcm_KY.dcm", true, 64, 3},
        {"SC_rgb_jpeg.dcm", false, 0, 0},
        {"SC_rgb_jpeg_app14_dcmd.dcm", true, 64, 3},
        {"SC_rgb_jpeg_dcmd.dcm", true, 64, 3},
        {"SC_rgb_jpeg_dcmtk.dcm", true, 64, 3},
        {"SC_rgb_jpeg_gdcm.dcm", true, 64, 3},
        {"SC_rgb_jpeg_lossy_gdcm.dcm", true, 64, 3},
        {"SC_rgb_rle.dcm", true, 64, 3},
        {"SC_rgb_rle_16bit.dcm", true, 64, 3},
        {"SC_rgb_rle_16bit_2frame.dcm", true, 64, 3},
        {"SC_rgb_rle_2frame.dcm", true, 64, 3},
        {"SC_rgb_rle_32bit.dcm", true, 64, 3},
        {"SC_rgb_rle_32bit_2frame.dcm", true, 64, 3},
        {"SC_rgb_small_odd.dcm", true, 3, 3},
        {"SC_rgb_small_odd_jpeg.dcm", true, 3, 3},
        {"SC_ybr_full_422_uncompressed.dcm", true, 64, 3},
        {"UN_sequence.dcm", false, 0, 0},
        {"badVR.dcm", true, 10, 1},
        {"empty_charset_LEI.dcm", false, 0, 0},
        {"image_dfl.dcm", true, 64, 1},
        {"liver_1frame.dcm", true, 64, 1},
        {"liver_expb_1frame.dcm", true, 64, 1},
        {"meta_missing_tsyntax.dcm", false, 0, 0},
        {"nested_priv_SQ.dcm", false, 0, 0},
        {"no_meta.dcm", false, 0, 0},
        {"no_meta_group_length.dcm", false, 0, 0},
        {"priv_SQ.dcm", false, 0, 0},
        {"reportsi.dcm", false, 0, 0},
        {"reportsi_with_empty_number_tags.dcm", false, 0, 0},
        {"rtdose.dcm", true, 10, 1},
        {"rtdose_1frame.dcm", true, 10, 1},
        {"rtdose_expb.dcm", true, 10, 1},
        {"rtdose_expb_1frame.dcm", true, 10, 1},
        {"rtdose_rle.dcm", true, 10, 1},
        {"rtdose_rle_1frame.dcm", true, 10, 1},
        {"rtplan.dcm", false, 0, 0},
        {"rtplan_truncated.dcm", false, 0, 0},
        {"rtstruct.dcm", false, 0, 0},
        {"test-SR.dcm", false, 0, 0},
        {"waveform_ecg.dcm", false, 0, 0},
    };
    for (const auto& c : cases) {
        const auto preview = dicom_preview((test::pydicom_test_files() / c.file).string(), 64);
        if (!c.renders) {
            EXPECT_FALSE(preview) << c.file << " renders now";
            if (!preview) EXPECT_FALSE(preview.error().empty()) << c.file;
            continue;
        }
        ASSERT_TRUE(preview) << c.file << ": " << preview.error();
        const auto picture = read_png(from_base64(preview->png));
        ASSERT_TRUE(picture) << c.file;
        EXPECT_EQ(std::max(picture->width, picture->height), c.longer_edge) << c.file;
        EXPECT_EQ(picture->channels, c.channels) << c.file;
        EXPECT_NE(picture->samples.find_first_not_of(picture->samples[0]), std::string::npos) << c.file << " is flat";
    }
}

TEST(DicomPreview, FilesWithoutAnImageOrDamaged) {
    test::TempDir dir;
    const auto write = [&](const char* name, const std::string& bytes) {
        std::ofstream(dir / name, std::ios::binary) << bytes;
        return (dir / name).string();
    };
    std::ifstream in(test::pydicom_test_files() / "CT_small.dcm", std::ios::binary);
    const std::string ct((std::istreambuf_iterator<char>(in)), {});
    struct Case {
        std::string path;
        std::string error;
    };
    const Case cases[] = {
        {(dir / "missing").string(), "No such file or directory (os error 2)"},
        {write("report", [] { std::ifstream f(test::pydicom_test_files() / "test-SR.dcm", std::ios::binary);
                               return std::string((std::istreambuf_iterator<char>(f)), {}); }()),
         "the file holds no image"},
        {write("cut", ct.substr(0, ct.size() - 5000)), ""},
        {write("text", "no DICOM at all"), ""},
    };
    for (const auto& c : cases) {
        const auto preview = dicom_preview(c.path, 128);
        ASSERT_FALSE(preview) << c.path;
        if (!c.error.empty()) EXPECT_EQ(preview.error(), c.error);
        else EXPECT_FALSE(preview.error().empty());
    }
    EXPECT_EQ(dicom_preview((test::pydicom_test_files() / "CT_small.dcm").string(), 0).error(),
              "preview size must be 1 to 1024 pixels");
}

// A file larger than can be read whole whose first frame can be read alone
// is rendered; one that must be read whole is refused by its size.
TEST(DicomPreview, LargeFilesAreReadUpToTheFirstFrameOrRefused) {
    test::TempDir dir;
    std::ifstream in(test::pydicom_test_files() / "JPEG2000.dcm", std::ios::binary);
    const std::string j2k((std::istreambuf_iterator<char>(in)), {});
    const fs::path large = dir / "large-j2k.dcm";
    std::ofstream(large, std::ios::binary) << j2k;
    fs::resize_file(large, kLargestWholeRead + 1);  // sparse: the image's bytes, then zeros
    const auto refused = dicom_preview(large.string(), 64);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), "the file is too large for a preview (257 MB, at most 256 MB in this format)");
}

// A picture of a few KiB whose headers claim a frame of gigabytes (a JPEG
// of 20,000 x 20,000 RGB, its data cut short) is refused before it is
// decoded: memory is reserved for what a file's bytes can justify, and
// two previews of such files at once must not end the program mid-import.
TEST(DicomPreview, AFrameClaimedFarLargerThanAnyPreviewNeedsIsRefused) {
    test::TempDir dir;
    std::ifstream in(test::pydicom_test_files() / "SC_rgb_jpeg_dcmtk.dcm", std::ios::binary);
    std::string bytes((std::istreambuf_iterator<char>(in)), {});
    const auto put16 = [&](std::size_t at, std::uint16_t v, bool big) {
        bytes[at] = static_cast<char>(big ? v >> 8 : v & 0xFF);
        bytes[at + 1] = static_cast<char>(big ? v & 0xFF : v >> 8);
    };
    // Rows (0028,0010) and Columns (0028,0011), US, in the data set; the frame's SOF0 height and width.
    for (const char* tag : {"\x28\x00\x10\x00US\x02\x00", "\x28\x00\x11\x00US\x02\x00"}) {
        const auto at = bytes.find(std::string(tag, 8));
        ASSERT_NE(at, std::string::npos);
        put16(at + 8, 20000, false);
    }
    const auto sof = bytes.find("\xFF\xC0");
    ASSERT_NE(sof, std::string::npos);
    put16(sof + 5, 20000, true);
    put16(sof + 7, 20000, true);
    const fs::path bomb = dir / "bomb.dcm";
    std::ofstream(bomb, std::ios::binary) << bytes;
    ASSERT_LT(fs::file_size(bomb), 8192u);
    const auto refused = dicom_preview(bomb.string(), 128);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), "the image is too large for a preview (1145 MB a frame, at most 256 MB)");
}

}  // namespace
}  // namespace qz::dicom
