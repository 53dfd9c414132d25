/*
 * Decodes JPEG 2000 encapsulated pixel data of a DICOM data set into native samples, in one of two
 * ways. decode_jpeg2000 does it in memory and replaces the Pixel Data value.
 * decode_jpeg2000_to_work_file streams the whole data set into an anonymous work file, which is
 * buffered, hashed and counted. It writes the other elements through the toolkit's writer, then a
 * hand-built Pixel Data header, then each frame as soon as its codestream is complete. Both paths
 * read the layout with pixel_layout, decode each codestream from memory through the Reader
 * callbacks, check it with check_frame and interleave it with copy_frame.
 */
#include "dicom/jpeg2000.hpp"

#include "dicom/file_checks.hpp"
#include "dicom/uids.hpp"
#include "platform/digest.hpp"
#include "platform/file.hpp"

#include <dcmtk/dcmdata/dcdatset.h>
#include <dcmtk/dcmdata/dcdeftag.h>
#include <dcmtk/dcmdata/dcfilefo.h>
#include <dcmtk/dcmdata/dcpixel.h>
#include <dcmtk/dcmdata/dcpixseq.h>
#include <dcmtk/dcmdata/dcostrmb.h>
#include <dcmtk/dcmdata/dcpxitem.h>
#include <dcmtk/dcmdata/dcwcache.h>
#include <openjpeg.h>

#include <array>
#include <cstring>
#include <memory>
#include <vector>

namespace qz::dicom {
namespace {

using Bytes = std::vector<std::uint8_t>;

// A codestream in memory as an OpenJPEG input stream.
struct Reader {
    // Borrowed bytes of one codestream; the Reader must outlive the OpenJPEG stream that reads
    // them.
    const std::uint8_t* data;
    std::size_t size;
    // Next byte to hand out; kept between 0 and size by the three callbacks below.
    std::size_t pos = 0;
};

// Gives the decoder up to n bytes. Once everything is consumed it returns (OPJ_SIZE_T)-1, which
// the decoder reads as end of stream. Example: size 10, pos 8, n 4 copies 2 bytes, and the next
// call returns -1.
OPJ_SIZE_T read_fn(void* out, OPJ_SIZE_T n, void* user) {
    auto* r = static_cast<Reader*>(user);
    if (r->pos >= r->size) return static_cast<OPJ_SIZE_T>(-1);
    const std::size_t take = std::min<std::size_t>(n, r->size - r->pos);
    std::memcpy(out, r->data + r->pos, take);
    r->pos += take;
    return take;
}

// Only forward skips are allowed, clamped to what is left. The return value is the count actually
// skipped. Example: 3 bytes left and n 10 skips 3.
OPJ_OFF_T skip_fn(OPJ_OFF_T n, void* user) {
    auto* r = static_cast<Reader*>(user);
    if (n < 0) return -1;
    const std::size_t take = std::min<std::size_t>(static_cast<std::size_t>(n), r->size - r->pos);
    r->pos += take;
    return static_cast<OPJ_OFF_T>(take);
}

// Seeking to exactly size, the end, is allowed; negative targets and targets past the end fail.
OPJ_BOOL seek_fn(OPJ_OFF_T to, void* user) {
    auto* r = static_cast<Reader*>(user);
    if (to < 0 || static_cast<std::size_t>(to) > r->size) return OPJ_FALSE;
    r->pos = static_cast<std::size_t>(to);
    return OPJ_TRUE;
}

// Keeps only the first error text, with trailing newlines and spaces cut, so the message reports
// the first cause rather than follow-on errors.
void keep_error(const char* text, void* user) {
    auto* message = static_cast<std::string*>(user);
    if (message->empty() && text) {
        *message = text;
        while (!message->empty() && (message->back() == '\n' || message->back() == ' ')) message->pop_back();
    }
}
// Warnings and info are dropped; only errors reach the message.
void ignore(const char*, void*) {}

// These deleters let each unique_ptr free its OpenJPEG object on every return path of
// decode_frame.
struct CodecDeleter {
    void operator()(opj_codec_t* c) const { opj_destroy_codec(c); }
};
struct StreamDeleter {
    void operator()(opj_stream_t* s) const { opj_stream_destroy(s); }
};
struct ImageDeleter {
    void operator()(opj_image_t* i) const { opj_image_destroy(i); }
};

// True when the bytes open with the four bytes a raw codestream begins with. Both frame splitters
// use this to recognise the first fragment of a new frame.
bool starts_codestream(const Bytes& b) {
    return b.size() >= 4 && b[0] == 0xFF && b[1] == 0x4F && b[2] == 0xFF && b[3] == 0x51;
}

// Decodes one whole codestream in memory. The image size in the codestream header is checked
// against Rows and Columns before any decoding memory is reserved.
std::expected<std::unique_ptr<opj_image_t, ImageDeleter>, std::string> decode_frame(const Bytes& stream,
                                                                                     Uint16 columns, Uint16 rows) {
    // Some writers wrap the codestream in a JP2 file; OpenJPEG reads both.
    static constexpr std::array<std::uint8_t, 12> kJp2 = {0, 0, 0, 0x0C, 'j', 'P', ' ', ' ', 0x0D, 0x0A, 0x87, 0x0A};
    // A stream opening with the JP2 signature goes to the JP2 reader; anything else goes to the
    // raw codestream reader, which fails on it if it is neither.
    const bool jp2 = stream.size() >= kJp2.size() && std::equal(kJp2.begin(), kJp2.end(), stream.begin());
    std::unique_ptr<opj_codec_t, CodecDeleter> codec(opj_create_decompress(jp2 ? OPJ_CODEC_JP2 : OPJ_CODEC_J2K));
    // Filled by keep_error; becomes the message when reading or decoding fails.
    std::string error;
    opj_set_error_handler(codec.get(), keep_error, &error);
    opj_set_warning_handler(codec.get(), ignore, nullptr);
    opj_set_info_handler(codec.get(), ignore, nullptr);
    opj_dparameters_t parameters;
    opj_set_default_decoder_parameters(&parameters);
    if (!opj_setup_decoder(codec.get(), &parameters)) return std::unexpected(std::string("decoder set-up failed"));

    // Declared before `input`, so the stream is destroyed first and never outlives the bytes its
    // callbacks read.
    Reader reader{stream.data(), stream.size()};
    std::unique_ptr<opj_stream_t, StreamDeleter> input(opj_stream_default_create(OPJ_TRUE));
    // No free function is given, because the Reader lives on this stack frame.
    opj_stream_set_user_data(input.get(), &reader, nullptr);
    opj_stream_set_user_data_length(input.get(), stream.size());
    opj_stream_set_read_function(input.get(), read_fn);
    opj_stream_set_skip_function(input.get(), skip_fn);
    opj_stream_set_seek_function(input.get(), seek_fn);

    // The image is wrapped even when the header read fails. A null pointer left in it is simply
    // never freed.
    opj_image_t* raw = nullptr;
    const bool ok = opj_read_header(input.get(), codec.get(), &raw);
    std::unique_ptr<opj_image_t, ImageDeleter> image(raw);
    // The codestream's own size decides what the decoder allocates: one that
    // claims more than Rows and Columns is refused before decoding.
    if (ok && (image->x1 - image->x0 != columns || image->y1 - image->y0 != rows)) {
        return std::unexpected("size " + std::to_string(image->x1 - image->x0) + "x" +
                               std::to_string(image->y1 - image->y0) + " differs from " + std::to_string(columns) +
                               "x" + std::to_string(rows));
    }
    // `ok` is tested first, so a failed header never reaches opj_decode with a null image. Errors
    // without text from the decoder get a generic message.
    if (!ok || !opj_decode(codec.get(), input.get(), image.get()) || !opj_end_decompress(codec.get(), input.get())) {
        return std::unexpected(error.empty() ? std::string("damaged JPEG 2000 codestream") : error);
    }
    return image;
}

// The codestream of each frame: one frame takes every fragment; otherwise a
// frame starts with each fragment that starts a codestream.
std::expected<std::vector<Bytes>, std::string> frame_streams(DcmPixelSequence& sequence, long frames) {
    // The codestreams are built in fragment order; the first fragment always opens the first
    // stream.
    std::vector<Bytes> streams;
    // Item 0 is the offset table.
    for (unsigned long i = 1; i < sequence.card(); ++i) {
        DcmPixelItem* item = nullptr;
        Uint8* bytes = nullptr;
        // Any item the toolkit cannot return fails the whole split.
        if (sequence.getItem(item, i).bad() || !item) return std::unexpected(std::string("missing pixel data fragment"));
        const Uint32 length = item->getLength();
        // An empty fragment has no array; `bytes` stays null and the fragment below is empty.
        if (length > 0 && (item->getUint8Array(bytes).bad() || !bytes)) {
            return std::unexpected(std::string("unreadable pixel data fragment"));
        }
        Bytes fragment(bytes, bytes + length);
        // With one frame every later fragment is appended regardless of its first bytes. Example
        // with 2 frames: fragments A (starts a codestream), B (does not), C (starts) give streams
        // [A+B, C].
        if (streams.empty() || (frames > 1 && starts_codestream(fragment))) {
            streams.push_back(std::move(fragment));
        } else {
            streams.back().insert(streams.back().end(), fragment.begin(), fragment.end());
        }
    }
    // An empty sequence, holding only the offset table, gives 0 streams for at least 1 frame and
    // fails here.
    if (streams.size() != static_cast<std::size_t>(frames)) {
        return std::unexpected("found " + std::to_string(streams.size()) + " JPEG 2000 codestreams for " +
                               std::to_string(frames) + " frames");
    }
    return streams;
}

}  // namespace

// Exact comparison against seven transfer syntaxes, HTJ2K included. A UID still carrying padding
// does not match.
bool is_jpeg2000(std::string_view uid) {
    for (const std::string_view known : {kJpeg2000Lossless, kJpeg2000, kJpeg2000Part2MulticomponentLossless,
                                         kJpeg2000Part2Multicomponent, kHtj2kLossless, kHtj2kLosslessRpcl, kHtj2k}) {
        if (uid == known) return true;
    }
    return false;
}

namespace {

// What the data set says its pixels are.
struct PixelLayout {
    // Samples per Pixel and Pixel Representation keep 1 and 0 when the data set lacks them.
    Uint16 rows = 0, columns = 0, samples = 1, allocated = 0, pixel_representation = 0;
    Sint32 frames = 1;
    // Only 8 and 16 pass pixel_layout, so this is 1 or 2.
    [[nodiscard]] std::size_t bytes_per_sample() const { return allocated / 8; }
    // Computed in size_t. Example: 512 x 512 x 3 samples is 786432.
    [[nodiscard]] std::size_t frame_samples() const { return std::size_t{rows} * columns * samples; }
};

// Rows, Columns and Bits Allocated are required. A missing or non-positive Number of Frames counts
// as one frame.
std::expected<PixelLayout, std::string> pixel_layout(DcmDataset& data) {
    PixelLayout l;
    if (data.findAndGetUint16(DCM_Rows, l.rows).bad() || data.findAndGetUint16(DCM_Columns, l.columns).bad() ||
        data.findAndGetUint16(DCM_BitsAllocated, l.allocated).bad()) {
        return std::unexpected(std::string("Rows, Columns or Bits Allocated missing"));
    }
    (void)data.findAndGetUint16(DCM_SamplesPerPixel, l.samples);
    (void)data.findAndGetUint16(DCM_PixelRepresentation, l.pixel_representation);
    if (data.findAndGetSint32(DCM_NumberOfFrames, l.frames).bad() || l.frames < 1) l.frames = 1;
    if (l.allocated != 8 && l.allocated != 16) {
        return std::unexpected("Bits Allocated " + std::to_string(l.allocated) + " is not supported");
    }
    return l;
}

// A decoded frame fits the layout: one component per sample, each of Rows x
// Columns without subsampling and no deeper than Bits Allocated.
std::expected<void, std::string> check_frame(const opj_image_t& img, const PixelLayout& l) {
    // copy_frame writes one output sample per component, so the counts must match exactly.
    if (img.numcomps != l.samples) {
        return std::unexpected(std::to_string(img.numcomps) + " components for " + std::to_string(l.samples) +
                               " samples per pixel");
    }
    for (OPJ_UINT32 c = 0; c < img.numcomps; ++c) {
        const opj_image_comp_t& comp = img.comps[c];
        // A smaller or subsampled component would make copy_frame read past its data, since it
        // indexes every component with Rows x Columns pixel positions.
        if (comp.w != l.columns || comp.h != l.rows || comp.dx != 1 || comp.dy != 1 || !comp.data) {
            return std::unexpected("size " + std::to_string(comp.w) + "x" + std::to_string(comp.h) + " differs from " +
                                   std::to_string(l.columns) + "x" + std::to_string(l.rows));
        }
        // Example: a 12-bit component is refused for Bits Allocated 8, but accepted for 16.
        if (comp.prec > l.allocated) {
            return std::unexpected(std::to_string(comp.prec) + " bits do not fit Bits Allocated " +
                                   std::to_string(l.allocated));
        }
    }
    return {};
}

// Writes a checked frame's samples interleaved, little endian, to `out`.
void copy_frame(const opj_image_t& img, const PixelLayout& l, std::uint8_t* out) {
    const std::size_t bytes_per_sample = l.bytes_per_sample();
    // Pixels per component; each component holds one value per pixel.
    const std::size_t count = std::size_t{l.rows} * l.columns;
    for (std::size_t i = 0; i < count; ++i) {
        for (OPJ_UINT32 c = 0; c < img.numcomps; ++c) {
            const opj_image_comp_t& comp = img.comps[c];
            // The decoder's int values are taken as their 32-bit two's complement bits.
            auto value = static_cast<std::uint32_t>(comp.data[i]);
            // Signed pixels in a codestream marked unsigned: the sample's
            // top bit is its sign.
            if (l.pixel_representation == 1 && !comp.sgnd && comp.prec > 0 && comp.prec < 32) {
                const std::uint32_t sign = 1u << (comp.prec - 1);
                value &= (sign << 1) - 1;
                if (value & sign) value |= ~((sign << 1) - 1);
            }
            // Interleaved position. Example: 3 samples, 1 byte each, pixel 2, component 1 lands at
            // byte (2*3+1)*1 = 7.
            const std::size_t at = (i * l.samples + c) * bytes_per_sample;
            // Only the low 8 or 16 bits of the value are kept; check_frame has already bounded the
            // precision.
            if (bytes_per_sample == 1) {
                out[at] = static_cast<std::uint8_t>(value);
            } else {
                const auto v16 = static_cast<Uint16>(value);
                std::memcpy(out + at, &v16, 2);
            }
        }
    }
}

}  // namespace

// Returns success when there is no Pixel Data at all. It fails when Pixel Data exists but is not
// encapsulated in the data set's original transfer syntax. All frames are held decoded in memory
// at once.
std::expected<void, std::string> decode_jpeg2000(DcmDataset& data) {
    DcmElement* element = nullptr;
    if (data.findAndGetElement(DCM_PixelData, element).bad() || !element) {
        return {};  // nothing to decode
    }
    auto* pixels = static_cast<DcmPixelData*>(element);
    DcmPixelSequence* sequence = nullptr;
    if (pixels->getEncapsulatedRepresentation(data.getOriginalXfer(), nullptr, sequence).bad() || !sequence) {
        return std::unexpected(std::string("no encapsulated pixel data"));
    }
    const auto layout = pixel_layout(data);
    if (!layout) return std::unexpected(layout.error());
    auto streams = frame_streams(*sequence, layout->frames);
    if (!streams) return std::unexpected(streams.error());

    // Example: 512 x 512, 1 sample, 16 bits, 2 frames gives frame_bytes 524288 and a native buffer
    // of 1048576.
    const std::size_t frame_bytes = layout->frame_samples() * layout->bytes_per_sample();
    Bytes native(frame_bytes * static_cast<std::size_t>(layout->frames));
    // frame_streams guarantees one stream per frame, so each f * frame_bytes offset stays inside
    // `native`.
    for (std::size_t f = 0; f < streams->size(); ++f) {
        const std::string frame = "JPEG 2000 frame " + std::to_string(f + 1) + ": ";
        auto image = decode_frame((*streams)[f], layout->columns, layout->rows);
        if (!image) return std::unexpected(frame + image.error());
        if (auto fits = check_frame(**image, *layout); !fits) return std::unexpected(frame + fits.error());
        copy_frame(**image, *layout, native.data() + f * frame_bytes);
    }

    // 16-bit data is handed over as words, so its count is half the byte count.
    const OFCondition put = layout->bytes_per_sample() == 1
                                ? pixels->putUint8Array(native.data(), static_cast<unsigned long>(native.size()))
                                : pixels->putUint16Array(reinterpret_cast<const Uint16*>(native.data()),
                                                         static_cast<unsigned long>(native.size() / 2));
    if (put.bad()) return std::unexpected(std::string(put.text()));
    // Planar Configuration 0 matches the pixel-by-pixel interleaving that copy_frame writes. Only
    // multi-sample images get it.
    if (layout->samples > 1) {
        // The decoder has undone the colour transform of YBR_ICT/YBR_RCT.
        OFString photometric;
        if (data.findAndGetOFString(DCM_PhotometricInterpretation, photometric).good() &&
            (photometric == "YBR_ICT" || photometric == "YBR_RCT")) {
            (void)data.putAndInsertString(DCM_PhotometricInterpretation, "RGB");
        }
        (void)data.putAndInsertUint16(DCM_PlanarConfiguration, 0);
    }
    return {};
}

}  // namespace qz::dicom

namespace qz::dicom {
namespace {

// The most a native pixel data value can hold: its length is a 32-bit even number.
constexpr std::uint64_t kMaxNativePixelBytes = 0xFFFFFFFEu;
// The most bytes one frame is decoded to in memory (beside the decoder's
// own copy, four bytes a sample): far above any real frame (a 4096 x 5120
// mammogram is 40 MiB), far below what a header can claim.
constexpr std::uint64_t kMaxFrameBytes = std::uint64_t{128} << 20;
// Bytes gathered before they are written to the work file.
constexpr std::size_t kWriteBlock = std::size_t{1} << 20;

// The work file as it is written: buffered, hashed, counted.
class WorkWriter {
public:
    // Reserved once, so the buffer never reallocates; it never grows past kWriteBlock.
    explicit WorkWriter(platform::File& file) : file_(file) { buffer_.reserve(kWriteBlock); }

    // Each full block is flushed as it fills, and the remainder waits for flush(). Example: 1.5
    // MiB into an empty buffer flushes 1 MiB and keeps 0.5 MiB.
    std::expected<void, std::string> write(std::span<const std::uint8_t> bytes) {
        while (!bytes.empty()) {
            const std::size_t n = std::min(bytes.size(), kWriteBlock - buffer_.size());
            buffer_.insert(buffer_.end(), bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(n));
            bytes = bytes.subspan(n);
            if (buffer_.size() == kWriteBlock) {
                if (auto flushed = flush(); !flushed) return flushed;
            }
        }
        return {};
    }
    // Bytes are hashed as they are flushed. The size counts only after a successful write, and the
    // buffer is cleared only then.
    std::expected<void, std::string> flush() {
        if (buffer_.empty()) return {};
        hash_.update(buffer_);
        if (auto written = file_.write_all({reinterpret_cast<const char*>(buffer_.data()), buffer_.size()}); !written) {
            return std::unexpected(written.error().text());
        }
        size_ += buffer_.size();
        buffer_.clear();
        return {};
    }
    [[nodiscard]] std::uint64_t size() const { return size_; }
    // Covers only flushed bytes, so the final flush must come first. Call it once, after writing
    // ends.
    [[nodiscard]] platform::Digest digest() { return hash_.finish(); }

private:
    platform::File& file_;
    std::vector<std::uint8_t> buffer_;
    platform::Sha256 hash_;
    std::uint64_t size_ = 0;
};

// Writes one element of the data set through the toolkit's writer, its
// large value read from the file piece by piece.
std::expected<void, std::string> write_element(DcmObject& element, E_TransferSyntax xfer, WorkWriter& out) {
    // The toolkit fills this 64 KiB buffer. When it is full, write returns EC_StreamNotifyClient
    // and is called again until the element is done.
    std::vector<Uint8> chunk(std::size_t{1} << 16);
    DcmOutputBufferStream stream(chunk.data(), static_cast<offile_off_t>(chunk.size()));
    DcmWriteCache cache;
    // transferInit and transferEnd bracket the toolkit's per-element write state. transferEnd runs
    // on the error path as well as at the end.
    element.transferInit();
    OFCondition status = EC_Normal;
    for (;;) {
        status = element.write(stream, xfer, EET_ExplicitLength, &cache);
        void* piece = nullptr;
        offile_off_t length = 0;
        // Takes whatever the toolkit has buffered so far, possibly nothing, and passes it to the
        // work file.
        stream.flushBuffer(piece, length);
        if (auto written = out.write({static_cast<const std::uint8_t*>(piece), static_cast<std::size_t>(length)}); !written) {
            element.transferEnd();
            return written;
        }
        // Any other status, good or bad, ends the loop; a bad one is reported after transferEnd.
        if (status != EC_StreamNotifyClient) break;
    }
    element.transferEnd();
    if (status.bad()) return std::unexpected(std::string(status.text()));
    return {};
}

// The header of native pixel data of `length` bytes.
std::vector<std::uint8_t> pixel_data_header(bool explicit_vr, bool words, std::uint32_t length) {
    // Group and element, each little endian, then for an explicit VR OW or OB, two zero bytes and
    // a 4-byte length: 12 bytes in all. An implicit VR gives 8 bytes.
    std::vector<std::uint8_t> h = {0xE0, 0x7F, 0x10, 0x00};
    if (explicit_vr) {
        h.insert(h.end(), {static_cast<std::uint8_t>('O'), static_cast<std::uint8_t>(words ? 'W' : 'B'), 0, 0});
    }
    // The length is written byte by byte, low byte first, whatever the host order. Example:
    // 0x00080000 gives 00 00 08 00.
    for (int i = 0; i < 4; ++i) h.push_back(static_cast<std::uint8_t>(length >> (8 * i)));
    return h;
}

}  // namespace

// Only Explicit or Implicit VR Little Endian targets are accepted. Each failure first asks whether
// the source file changed since it was parsed and reports that instead. The result holds no file
// meta information: its data set starts at byte 0.
std::expected<WorkFile, std::string> decode_jpeg2000_to_work_file(const std::string& path, const FileFacts& facts,
                                                                  const std::string& syntax, std::stop_token stop) {
    // Prefix for every error this function returns.
    const std::string conversion = "cannot convert from " + facts.transfer_syntax + " to " + syntax + ": ";
    const bool explicit_vr = syntax == kExplicitVrLittleEndian;
    if (!explicit_vr && syntax != kImplicitVrLittleEndian) {
        return std::unexpected(conversion + "no encoder for the target syntax");
    }
    auto parsed = parse_checked(path, facts);
    if (!parsed) return std::unexpected(parsed.error());
    DcmDataset& data = *parsed->file->getDataset();
    const auto changed = [&]() -> std::expected<WorkFile, std::string> {
        return std::unexpected(std::string("the file changed after it was read"));
    };
    // The limit is the most a native value holds rather than the in-memory default, because frames
    // go to disk one at a time.
    if (auto plausible = check_decoded_size(data, kMaxNativePixelBytes); !plausible) {
        return std::unexpected(conversion + plausible.error());
    }
    DcmElement* element = nullptr;
    if (data.findAndGetElement(DCM_PixelData, element).bad() || !element) {
        return std::unexpected(conversion + "no pixel data");
    }
    auto* pixels = static_cast<DcmPixelData*>(element);
    DcmPixelSequence* sequence = nullptr;
    if (pixels->getEncapsulatedRepresentation(data.getOriginalXfer(), nullptr, sequence).bad() || !sequence) {
        return std::unexpected(conversion + "no encapsulated pixel data");
    }
    const auto layout = pixel_layout(data);
    if (!layout) return std::unexpected(conversion + layout.error());
    // The total is computed in 64 bits. Example: 4096 x 5120, 16 bits is 41943040 bytes a frame;
    // 103 frames exceed 0xFFFFFFFE and are refused.
    const std::size_t frame_bytes = layout->frame_samples() * layout->bytes_per_sample();
    const std::uint64_t total = std::uint64_t{frame_bytes} * static_cast<std::uint64_t>(layout->frames);
    if (total > kMaxNativePixelBytes) return std::unexpected(conversion + "the decoded image does not fit a DICOM value");
    if (frame_bytes > kMaxFrameBytes) {
        return std::unexpected(conversion + "the header claims " + std::to_string(frame_bytes) + " bytes a frame (" +
                               std::to_string(layout->columns) + " x " + std::to_string(layout->rows) +
                               "), more than the " + std::to_string(kMaxFrameBytes) +
                               " bytes a frame is decoded to at most");
    }

    // This must run before the write loop, because these elements precede Pixel Data and are
    // written as they stand.
    if (layout->samples > 1) {
        // The decoder undoes the colour transform of YBR_ICT/YBR_RCT.
        OFString photometric;
        if (data.findAndGetOFString(DCM_PhotometricInterpretation, photometric).good() &&
            (photometric == "YBR_ICT" || photometric == "YBR_RCT")) {
            (void)data.putAndInsertString(DCM_PhotometricInterpretation, "RGB");
        }
        (void)data.putAndInsertUint16(DCM_PlanarConfiguration, 0);
    }
    // Group lengths are written by none of the elements below; they are optional.
    for (unsigned long i = data.card(); i-- > 0;) {
        if (data.getElement(i)->getTag().getElement() == 0x0000) delete data.remove(i);
    }

    // An anonymous file in the temporary folder becomes the WorkFile's file.
    auto folder = platform::temp_folder();
    if (!folder) return std::unexpected(conversion + folder.error().text());
    auto file = platform::File::create_anonymous(*folder);
    if (!file) return std::unexpected(conversion + file.error().text());
    WorkWriter out(*file);
    const E_TransferSyntax xfer = explicit_vr ? EXS_LittleEndianExplicit : EXS_LittleEndianImplicit;

    // Elements are written in data set order. Pixel Data is recognised by pointer and written by
    // hand.
    for (unsigned long e = 0; e < data.card(); ++e) {
        DcmElement* current = data.getElement(e);
        if (current != element) {
            if (auto written = write_element(*current, xfer, out); !written) {
                if (parsed->changed()) return changed();
                return std::unexpected(conversion + written.error());
            }
            continue;
        }
        // The cast is exact, because total was checked against 0xFFFFFFFE above.
        const auto header = pixel_data_header(explicit_vr, layout->bytes_per_sample() == 2, static_cast<std::uint32_t>(total));
        if (auto written = out.write(header); !written) return std::unexpected(conversion + written.error());
        // Each frame's codestream, gathered from its fragments (item 0 is the
        // offset table): one frame takes every fragment; otherwise a frame
        // starts with each fragment that starts a codestream.
        Bytes stream;
        // Reused for every frame, so memory holds one decoded frame and one codestream at a time.
        std::vector<std::uint8_t> native(frame_bytes);
        long frames_done = 0;
        // Decodes the gathered codestream as frame frames_done + 1, writes it and empties
        // `stream`. A stop request is honoured before each frame.
        const auto decode_one = [&]() -> std::expected<void, std::string> {
            if (stop.stop_requested()) return std::unexpected(std::string("stopped"));
            const std::string frame = "JPEG 2000 frame " + std::to_string(frames_done + 1) + ": ";
            // More codestreams than frames fail here, before any decoding.
            if (frames_done >= layout->frames) {
                return std::unexpected("found more than " + std::to_string(layout->frames) + " JPEG 2000 codestreams for " +
                                       std::to_string(layout->frames) + " frames");
            }
            auto image = decode_frame(stream, layout->columns, layout->rows);
            if (!image) return std::unexpected(frame + image.error());
            if (auto fits = check_frame(**image, *layout); !fits) return std::unexpected(frame + fits.error());
            copy_frame(**image, *layout, native.data());
            ++frames_done;
            stream.clear();
            return out.write(native);
        };
        // The split rule is that of frame_streams, but each frame is decoded as soon as the next
        // codestream starts, instead of all being held.
        for (unsigned long i = 1; i < sequence->card(); ++i) {
            DcmPixelItem* item = nullptr;
            Uint8* bytes = nullptr;
            if (sequence->getItem(item, i).bad() || !item) return std::unexpected(conversion + "missing pixel data fragment");
            const Uint32 length = item->getLength();
            if (length > 0 && (item->getUint8Array(bytes).bad() || !bytes)) {
                if (parsed->changed()) return changed();
                return std::unexpected(conversion + "unreadable pixel data fragment");
            }
            const bool starts = length >= 4 && bytes[0] == 0xFF && bytes[1] == 0x4F && bytes[2] == 0xFF && bytes[3] == 0x51;
            // The first fragment never triggers a decode, since `stream` is still empty. With one
            // frame, nothing is decoded until the end.
            if (!stream.empty() && layout->frames > 1 && starts) {
                if (auto done = decode_one(); !done) return std::unexpected(conversion + done.error());
            }
            if (length > 0) stream.insert(stream.end(), bytes, bytes + length);
            // Lets the toolkit drop the fragment's value from memory once it has been copied.
            item->compact();
        }
        // The last frame, or the only one, is decoded after the fragments run out.
        if (!stream.empty()) {
            if (auto done = decode_one(); !done) return std::unexpected(conversion + done.error());
        }
        // Catches too few codestreams; too many are caught in decode_one.
        if (frames_done != layout->frames) {
            return std::unexpected(conversion + "found " + std::to_string(frames_done) + " JPEG 2000 codestreams for " +
                                   std::to_string(layout->frames) + " frames");
        }
    }
    // Must come before out.size() and out.digest() below, which count only flushed bytes.
    if (auto flushed = out.flush(); !flushed) return std::unexpected(conversion + flushed.error());
    if (parsed->changed()) return changed();

    // Facts are copied from the source, then the syntax, offset, size and fingerprint are replaced
    // to describe the bytes actually written.
    WorkFile work{std::move(*file), facts};
    work.facts.transfer_syntax = syntax;
    work.facts.data_set_offset = 0;
    work.facts.file_size = out.size();
    work.facts.fingerprint = Fingerprint{out.digest(), {}};
    return work;
}

}  // namespace qz::dicom
