/*
 * Decodes one Deflate64 stream. An Inflater pulls input through ReadFn into a 64 KiB buffer and
 * reads it bit by bit, least significant bit first. It decodes stored, fixed-Huffman and
 * dynamic-Huffman blocks until the final-block flag. Each output byte goes both into a 64 KiB ring
 * window, which serves back-references, and into an output chunk passed to WriteFn. Errors inside
 * are thrown as Failure and turned into error text by run, where a reader or writer failure keeps
 * its own text.
 */
#include "files/deflate64.hpp"

#include <array>
#include <vector>

// Deflate64 differs from deflate (RFC 1951) in three places: a 64 KiB window,
// length code 285 meaning 3 + 16 extra bits instead of 258, and distance codes
// 30 and 31 (14 extra bits each) for distances up to 65536. The decoding is
// the canonical-code scheme of zlib's puff.c, with a streaming window.

namespace qz::files {
namespace {

constexpr int kMaxBits = 15;
// Must stay a power of two, because positions are masked with kWindow - 1. At 65536 it covers the
// largest distance, 49153 + 16383.
constexpr std::size_t kWindow = 65536;
constexpr std::size_t kOutChunk = 65536;

// Indexed by symbol - 257. The last entry, symbol 285, gives lengths 3 to 3 + 65535 = 65538.
constexpr std::array<std::uint16_t, 29> kLengthBase = {3,  4,  5,  6,  7,  8,  9,  10,  11,  13,
                                                       15, 17, 19, 23, 27, 31, 35, 43,  51,  59,
                                                       67, 83, 99, 115, 131, 163, 195, 227, 3};
constexpr std::array<std::uint8_t, 29> kLengthExtra = {0, 0, 0, 0, 0, 0, 0, 0, 1, 1, 1, 1, 2, 2, 2,
                                                       2, 3, 3, 3, 3, 4, 4, 4, 4, 5, 5, 5, 5, 16};
constexpr std::array<std::uint16_t, 32> kDistBase = {
    1,    2,    3,    4,    5,    7,     9,     13,    17,    25,    33,    49,    65,    97,    129,   193,
    257,  385,  513,  769,  1025, 1537,  2049,  3073,  4097,  6145,  8193,  12289, 16385, 24577, 32769, 49153};
// The last two codes take 14 extra bits, so code 31 reaches 49153 + 16383 = 65536.
constexpr std::array<std::uint8_t, 32> kDistExtra = {0, 0, 0,  0,  1,  1,  2,  2,  3,  3,  4,
                                                     4, 5, 5,  6,  6,  7,  7,  8,  8,  9,  9,
                                                     10, 10, 11, 11, 12, 12, 13, 13, 14, 14};

struct Failure {
    const char* what;
};

// count[len] holds how many codes have each length. symbol holds the symbols ordered by code
// length, then by value, as canonical decoding needs.
struct Huffman {
    std::array<std::uint16_t, kMaxBits + 1> count{};
    std::vector<std::uint16_t> symbol;

    // Builds the canonical code from code lengths; an over-subscribed set is
    // refused, an incomplete one is allowed (a single distance code is legal).
    void build(const std::uint8_t* lengths, int n) {
        count.fill(0);
        symbol.assign(static_cast<std::size_t>(n), 0);
        for (int i = 0; i < n; ++i) ++count[lengths[i]];
        // left is the unused code space. With lengths {1,1}, length 1 gives 2 - 2 = 0, which is
        // complete; with {1,1,1} it gives -1, which is refused.
        int left = 1;
        for (int len = 1; len <= kMaxBits; ++len) {
            left <<= 1;
            left -= count[len];
            if (left < 0) throw Failure{"invalid code lengths"};
        }
        // offs[len] is the first slot in symbol for codes of length len; symbols with length 0 get
        // no slot.
        std::array<std::uint16_t, kMaxBits + 2> offs{};
        for (int len = 1; len < kMaxBits; ++len) offs[len + 1] = offs[len] + count[len];
        for (int i = 0; i < n; ++i) {
            if (lengths[i] != 0) symbol[offs[lengths[i]]++] = static_cast<std::uint16_t>(i);
        }
    }
};

class Inflater {
public:
    Inflater(const ReadFn& read, const WriteFn& write)
        : read_(read), write_(write), window_(kWindow), input_(65536) {
        out_.reserve(kOutChunk);
    }

    std::expected<void, std::string> run() {
        try {
            bool last = false;
            while (!last) {
                last = bits(1) != 0;
                switch (bits(2)) {
                    case 0: stored(); break;
                    case 1: fixed(); break;
                    case 2: dynamic(); break;
                    default: throw Failure{"invalid block type"};
                }
            }
            flush();
        } catch (const Failure& f) {
            // error_ is set only when the read or write callback failed, and its text is returned
            // in place of the generic one.
            if (!error_.empty()) return std::unexpected(error_);
            return std::unexpected(std::string(f.what));
        }
        return {};
    }

private:
    std::uint8_t next_byte() {
        if (in_pos_ == in_len_) {
            auto n = read_(input_);
            if (!n) {
                error_ = n.error();
                throw Failure{"read failed"};
            }
            // Zero bytes from the reader means the input ended inside the stream.
            if (*n == 0) throw Failure{"unexpected end of data"};
            in_pos_ = 0;
            in_len_ = *n;
        }
        return input_[in_pos_++];
    }

    // Loads whole bytes until need bits are there, so at most 7 bits stay buffered afterwards.
    // bits(0) masks with 0 and returns 0 without reading.
    std::uint32_t bits(int need) {
        while (bit_count_ < need) {
            bit_buffer_ |= static_cast<std::uint64_t>(next_byte()) << bit_count_;
            bit_count_ += 8;
        }
        const auto value = static_cast<std::uint32_t>(bit_buffer_ & ((1ULL << need) - 1));
        bit_buffer_ >>= need;
        bit_count_ -= need;
        return value;
    }

    void put(std::uint8_t byte) {
        window_[total_ & (kWindow - 1)] = byte;
        ++total_;
        out_.push_back(byte);
        // Output is handed on in 65536-byte pieces; run flushes the rest at the end.
        if (out_.size() == kOutChunk) flush();
    }

    void flush() {
        if (out_.empty()) return;
        if (auto written = write_(out_); !written) {
            error_ = written.error();
            throw Failure{"write failed"};
        }
        out_.clear();
    }

    // Huffman codes arrive most significant bit first. Each new bit is appended to code, and first
    // is the first code of the current length.
    int decode(const Huffman& h) {
        int code = 0, first = 0, index = 0;
        for (int len = 1; len <= kMaxBits; ++len) {
            code |= static_cast<int>(bits(1));
            const int count = h.count[len];
            // The code lies in [first, first + count), so it belongs to this length.
            if (code - count < first) return h.symbol[static_cast<std::size_t>(index + (code - first))];
            index += count;
            first += count;
            first <<= 1;
            code <<= 1;
        }
        // Only an incomplete code can leave a 15-bit sequence without a symbol.
        throw Failure{"invalid Huffman code"};
    }

    void stored() {
        // Stored data starts on a byte boundary. Since at most 7 bits are buffered, only the rest
        // of the current byte is dropped.
        bit_buffer_ = 0;  // the rest of the current byte
        bit_count_ = 0;
        const std::uint32_t len = next_byte() | (next_byte() << 8);
        const std::uint32_t nlen = next_byte() | (next_byte() << 8);
        // nlen must be the one's complement of len, for example len 0x0005 with nlen 0xFFFA.
        if (len != (~nlen & 0xFFFF)) throw Failure{"invalid stored block length"};
        for (std::uint32_t i = 0; i < len; ++i) put(next_byte());
    }

    void codes(const Huffman& lencode, const Huffman& distcode) {
        for (;;) {
            const int symbol = decode(lencode);
            if (symbol < 256) {
                put(static_cast<std::uint8_t>(symbol));
                continue;
            }
            if (symbol == 256) return;
            const int index = symbol - 257;
            // Symbols 286 and 287 exist only in the fixed table and are refused here.
            if (index >= 29) throw Failure{"invalid literal/length code"};
            const std::uint32_t length = kLengthBase[index] + bits(kLengthExtra[index]);
            const int dsym = decode(distcode);
            if (dsym >= 32) throw Failure{"invalid distance code"};
            const std::uint32_t dist = kDistBase[dsym] + bits(kDistExtra[dsym]);
            // A distance larger than the output so far reaches before the stream start. Any other
            // distance is within the window, since distances are at most 65536.
            if (dist > total_) throw Failure{"invalid distance too far back"};
            // Copying one byte at a time lets a copy overlap its source. For example, distance 1
            // with length 5 repeats the last byte five times.
            for (std::uint32_t i = 0; i < length; ++i) put(window_[(total_ - dist) & (kWindow - 1)]);
        }
    }

    void fixed() {
        // The fixed tables are built on first use and kept for later fixed blocks of the same
        // stream.
        if (!fixed_built_) {
            std::array<std::uint8_t, 288> lengths{};
            int s = 0;
            for (; s < 144; ++s) lengths[s] = 8;
            for (; s < 256; ++s) lengths[s] = 9;
            for (; s < 280; ++s) lengths[s] = 7;
            // This gives 24 codes of 7 bits, 152 of 8 bits and 112 of 9 bits, which is a complete
            // code.
            for (; s < 288; ++s) lengths[s] = 8;
            fixed_len_.build(lengths.data(), 288);
            std::array<std::uint8_t, 32> dist{};
            // All 32 distance codes get 5 bits, including 30 and 31, which Deflate64 uses.
            dist.fill(5);
            fixed_dist_.build(dist.data(), 32);
            fixed_built_ = true;
        }
        codes(fixed_len_, fixed_dist_);
    }

    void dynamic() {
        static constexpr std::array<std::uint8_t, 19> order = {16, 17, 18, 0, 8,  7, 9,  6, 10, 5,
                                                               11, 4,  12, 3, 13, 2, 14, 1, 15};
        const int nlen = static_cast<int>(bits(5)) + 257;
        const int ndist = static_cast<int>(bits(5)) + 1;
        const int ncode = static_cast<int>(bits(4)) + 4;
        // ndist is at most 32, so nlen + ndist never exceeds the 320 slots of lengths.
        if (nlen > 288) throw Failure{"too many length codes"};

        std::array<std::uint8_t, 320> lengths{};
        // Code-length codes that are not sent keep length 0 from the initialization.
        for (int i = 0; i < ncode; ++i) lengths[order[i]] = static_cast<std::uint8_t>(bits(3));
        Huffman lencode, distcode;
        lencode.build(lengths.data(), 19);

        int index = 0;
        while (index < nlen + ndist) {
            int symbol = decode(lencode);
            // Symbols 0 to 15 are lengths. 16 repeats the previous length 3 to 6 times, 17 writes
            // 3 to 10 zeros, and 18 writes 11 to 138 zeros.
            if (symbol < 16) {
                lengths[index++] = static_cast<std::uint8_t>(symbol);
                continue;
            }
            std::uint8_t value = 0;
            int repeat = 0;
            if (symbol == 16) {
                if (index == 0) throw Failure{"repeat with no first length"};
                value = lengths[index - 1];
                repeat = 3 + static_cast<int>(bits(2));
            } else if (symbol == 17) {
                repeat = 3 + static_cast<int>(bits(3));
            } else {
                repeat = 11 + static_cast<int>(bits(7));
            }
            // One array holds both tables, so a run may cross from the literal/length lengths into
            // the distance lengths.
            if (index + repeat > nlen + ndist) throw Failure{"too many code lengths"};
            while (repeat--) lengths[index++] = value;
        }
        // Without a code for symbol 256 the block could never end.
        if (lengths[256] == 0) throw Failure{"no end-of-block code"};
        lencode.build(lengths.data(), nlen);
        distcode.build(lengths.data() + nlen, ndist);
        codes(lencode, distcode);
    }

    // These refer to the caller's functions, so an Inflater must not outlive them; inflate64 uses
    // it only as a temporary.
    const ReadFn& read_;
    const WriteFn& write_;
    std::vector<std::uint8_t> window_;
    std::vector<std::uint8_t> input_;
    std::vector<std::uint8_t> out_;
    std::size_t in_pos_ = 0, in_len_ = 0;
    std::uint64_t bit_buffer_ = 0;
    int bit_count_ = 0;
    // Counts the bytes produced so far; it places bytes in the window and bounds distances.
    std::uint64_t total_ = 0;
    Huffman fixed_len_, fixed_dist_;
    bool fixed_built_ = false;
    std::string error_;
};

}  // namespace

// Each call decodes with fresh state, so one stream's window never serves another.
std::expected<void, std::string> inflate64(const ReadFn& read, const WriteFn& write) {
    return Inflater(read, write).run();
}

}  // namespace qz::files
