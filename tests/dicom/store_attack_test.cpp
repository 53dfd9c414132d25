// Hostile files and peers: each case states what a practice must be able to
// rely on. Cases that could crash or block the sender run in a child process
// (a death test) so that a fault fails the test instead of the test program.
#include "dicom/dicom_file.hpp"
#include "dicom/storage_sender.hpp"
#include "support/dicom_peers.hpp"
#include "support/fake_scp.hpp"
#include "support/process.hpp"
#include "support/pydicom_files.hpp"
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <iterator>

namespace qz::dicom {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test::FakeScp;
using test::Reply;
using test::ScpAnswer;
using test::ScpScript;

// The program's own limits wherever a peer is expected to answer (a busy
// machine's storescp may take seconds); short ones where a peer is waited out.
constexpr Timeouts kPatient = kStorageTimeouts;
constexpr Timeouts kWaitedOut{1s, 2s, 2s};
const fs::path kFiles = test::pydicom_test_files();

std::string file(const std::string& name) { return (kFiles / name).string(); }

std::string bytes_of(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
}

std::string write(const test::TempDir& dir, const std::string& name, const std::string& content) {
    std::ofstream(dir / name, std::ios::binary) << content;
    return (dir / name).string();
}

std::string all_errors(const DicomSendResult& r) {
    std::string text;
    for (const auto& e : r.errors) text += "\n  " + e;
    return text;
}

DicomSendResult send(std::uint16_t port, std::vector<std::string> files) {
    const std::size_t count = files.size();
    auto r = dicom_send({std::move(files), "STORE", "127.0.0.1", port, "QZTEST"}, kPatient);
    EXPECT_TRUE(r) << r.error();
    if (!r) return {};
    EXPECT_EQ(r->sent + r->failed, count);
    EXPECT_EQ(r->failed, r->errors.size());
    return *r;
}

// In a death test's child: the batch must come back with `sent` files sent
// and exactly the files of `failing` failed, each text naming its file.
[[noreturn]] void exit_with_verdict(const std::expected<DicomSendResult, std::string>& r, std::uint32_t sent,
                                    const std::vector<std::string>& failing) {
    if (!r) {
        std::fprintf(stderr, "command failed: %s\n", r.error().c_str());
        std::_Exit(1);
    }
    bool good = r->sent == sent && r->errors.size() == failing.size();
    for (std::size_t i = 0; good && i < failing.size(); ++i) good = r->errors[i].starts_with(failing[i] + ": ");
    if (!good) std::fprintf(stderr, "sent %u, errors:%s\n", r->sent, all_errors(*r).c_str());
    std::_Exit(good ? 0 : 1);
}

// CT_small with a chain of `depth` sequences, each inside the only item of
// the one before, appended as Digital Signatures Sequence (FFFA,FFFA).
std::string deeply_nested(std::size_t depth) {
    std::string out = bytes_of(file("CT_small.dcm"));
    const std::string open = std::string("\xFA\xFF\xFA\xFF", 4) + "SQ" + std::string("\0\0\xFF\xFF\xFF\xFF", 6) +
                             std::string("\xFE\xFF\x00\xE0\xFF\xFF\xFF\xFF", 8);
    const std::string close = std::string("\xFE\xFF\x0D\xE0\0\0\0\0", 8) + std::string("\xFE\xFF\xDD\xE0\0\0\0\0", 8);
    out.reserve(out.size() + depth * (open.size() + close.size()));
    for (std::size_t i = 0; i < depth; ++i) out += open;
    for (std::size_t i = 0; i < depth; ++i) out += close;
    return out;
}

// A file whose nesting is too deep to follow fails on its own; it does not
// take the program down (a 1.8 MB file here; on a 1 MB stack 2,000 levels,
// 72 KB, are enough).
TEST(StoreAttackDeathTest, DeeplyNestedSequencesFailTheFileInsteadOfCrashing) {
    test::TempDir dir;
    const std::string nested = write(dir, "nested.dcm", deeply_nested(50000));
    const std::uint16_t closed = test::free_port();
    const auto child = [&] {
        exit_with_verdict(dicom_send({{nested}, "X", "127.0.0.1", closed, std::nullopt}, kPatient), 0, {nested});
    };
    EXPECT_EXIT(child(), ::testing::ExitedWithCode(0), "");
}

// A JPEG 2000 file whose header claims a 65535 x 65535 RGB image of 16 bits
// (a few KB on disk) must be converted for a peer that takes uncompressed
// images only. It fails alone; the files around it arrive. The child's
// address space is capped so that no machine tries to fill 25 GB.
TEST(StoreAttackDeathTest, AJpeg2000HeaderClaimingAHugeImageFailsOnlyThatFile) {
    test::TempDir dir;
    const std::string bomb = (dir / "bomb.dcm").string();
    const auto made = test::run_process("/usr/bin/python3",
                                        {"-c",
                                         "import sys, pydicom\n"
                                         "d = pydicom.dcmread(sys.argv[1])\n"
                                         "d.Rows = d.Columns = 65535; d.SamplesPerPixel = 3; d.BitsAllocated = 16\n"
                                         "d.PhotometricInterpretation = 'RGB'; d.PlanarConfiguration = 0\n"
                                         "d.save_as(sys.argv[2])\n",
                                         file("JPEG2000.dcm"), bomb});
    ASSERT_EQ(made.exit_code, 0) << made.err;
    test::StoreScp scp;  // uncompressed syntaxes only: the file must be decoded
    const std::uint16_t port = scp.port();
    const auto child = [&] {
        const rlimit cap{rlim_t{4} << 30, rlim_t{4} << 30};
        ::setrlimit(RLIMIT_AS, &cap);
        exit_with_verdict(
            dicom_send({{file("CT_small.dcm"), bomb, file("MR_small.dcm")}, "STORE", "127.0.0.1", port, std::nullopt},
                       kPatient),
            2, {bomb});
    };
    EXPECT_EXIT(child(), ::testing::ExitedWithCode(0), "");
}

// The current and the peak resident memory of this process, in bytes.
std::pair<std::uint64_t, std::uint64_t> resident_memory() {
    std::ifstream status("/proc/self/status");
    std::uint64_t now = 0, peak = 0;
    for (std::string line; std::getline(status, line);) {
        if (line.starts_with("VmRSS:")) now = std::stoull(line.substr(6)) * 1024;
        if (line.starts_with("VmHWM:")) peak = std::stoull(line.substr(6)) * 1024;
    }
    return {now, peak};
}

std::uint64_t address_space() {
    std::ifstream status("/proc/self/status");
    for (std::string line; std::getline(status, line);) {
        if (line.starts_with("VmSize:")) return std::stoull(line.substr(7)) * 1024;
    }
    return 0;
}

// A secondary capture image whose header claims 16384 x 16384 pixels of 16
// bits in 4 frames (2 GiB decoded), in `syntax` ("j2k" or "rle"), each frame
// a few bytes of valid-looking header and `padding` bytes more.
std::string claiming_image(const test::TempDir& dir, const std::string& syntax, int padding) {
    const std::string path = (dir / (syntax + std::to_string(padding) + ".dcm")).string();
    const auto made = test::run_process(
        "/usr/bin/python3",
        {"-c",
         "import struct, sys\n"
         "from pydicom.dataset import Dataset, FileMetaDataset\n"
         "from pydicom.encaps import encapsulate\n"
         "from pydicom.uid import generate_uid\n"
         "syntax, padding, out = sys.argv[1], int(sys.argv[2]), sys.argv[3]\n"
         "side = 16384\n"
         "if syntax == 'j2k':\n"
         "    ts = '1.2.840.10008.1.2.4.90'\n"
         "    siz = struct.pack('>HHHIIIIIIIIHBBB', 0xFF51, 41, 0, side, side, 0, 0, side, side, 0, 0, 1, 15, 1, 1)\n"
         "    cod = struct.pack('>HHBBHBBBBBB', 0xFF52, 12, 0, 0, 1, 0, 5, 4, 4, 0, 1)\n"
         "    qcd = struct.pack('>HHB', 0xFF5C, 19, 0x40) + bytes([9 << 3] * 16)\n"
         "    sot = struct.pack('>HHHIBB', 0xFF90, 10, 0, 0, 0, 1)\n"
         "    frame = b'\\xff\\x4f' + siz + cod + qcd + sot + b'\\xff\\x93' + bytes(6 + padding) + b'\\xff\\xd9'\n"
         "else:\n"
         "    ts = '1.2.840.10008.1.2.5'\n"
         "    frame = struct.pack('<16I', 2, 64, 66 + padding, *[0] * 13) + b'\\x81\\x00' + bytes(padding) + b'\\x81\\x00'\n"
         "meta = FileMetaDataset()\n"
         "meta.MediaStorageSOPClassUID = '1.2.840.10008.5.1.4.1.1.7'\n"
         "meta.MediaStorageSOPInstanceUID = generate_uid()\n"
         "meta.TransferSyntaxUID = ts\n"
         "d = Dataset(); d.file_meta = meta\n"
         "d.SOPClassUID = meta.MediaStorageSOPClassUID; d.SOPInstanceUID = meta.MediaStorageSOPInstanceUID\n"
         "d.PatientName = 'CLAIM^BIG'; d.Modality = 'OT'\n"
         "d.Rows = d.Columns = side; d.NumberOfFrames = 4; d.SamplesPerPixel = 1\n"
         "d.PhotometricInterpretation = 'MONOCHROME2'; d.BitsAllocated = d.BitsStored = 16; d.HighBit = 15\n"
         "d.PixelRepresentation = 0\n"
         "d.PixelData = encapsulate([frame] * 4); d['PixelData'].VR = 'OB'\n"
         "d.is_little_endian = True; d.is_implicit_VR = False\n"
         "d.save_as(out, write_like_original=False)\n",
         syntax, std::to_string(padding), path});
    EXPECT_EQ(made.exit_code, 0) << made.err;
    return path;
}

// A compressed image whose header claims far more than its bytes can hold
// fails alone, before any decoder reserves memory for the claim; the files
// around it arrive. A claim its bytes could hold but beyond the limit of one
// file fails the same way. The child measures its own peak memory; its
// address space is capped well above what the send needs, so that a decoder
// that believed the claim cannot take a shared machine down.
TEST(StoreAttackDeathTest, AClaimedImageSizeIsCheckedBeforeAnyMemoryIsReserved) {
    struct Case {
        const char* syntax;
        int padding;  // bytes per frame beyond its header
        const char* reason;
    } cases[] = {
        {"j2k", 0, "bytes of compressed data"},  // a file of some 900 bytes
        {"rle", 0, "bytes of compressed data"},
        // 2.4 MB: 2 GiB would be below 1000:1, but a frame of 512 MiB is not decoded.
        {"j2k", 600'000, "bytes a frame is decoded to at most"},
    };
    test::TempDir dir;
    test::StoreScp scp;  // uncompressed syntaxes only: the image must be decoded
    const std::uint16_t port = scp.port();
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.syntax) + " " + std::to_string(c.padding));
        const std::string claim = claiming_image(dir, c.syntax, c.padding);
        const auto child = [&] {
            const rlim_t cap = address_space() + (rlim_t{5} << 29);
            const rlimit limit{cap, cap};
            ::setrlimit(RLIMIT_AS, &limit);
            const auto before = resident_memory().first;
            const auto r = dicom_send(
                {{file("CT_small.dcm"), claim, file("MR_small.dcm")}, "STORE", "127.0.0.1", port, std::nullopt},
                kPatient);
            const auto grown = resident_memory().second - before;
            if (grown > (std::uint64_t{256} << 20)) {
                std::fprintf(stderr, "peak memory grew by %llu bytes\n", static_cast<unsigned long long>(grown));
                std::_Exit(1);
            }
            if (r && (r->errors.size() != 1 || r->errors[0].find(c.reason) == std::string::npos)) {
                std::fprintf(stderr, "errors:%s\n", all_errors(*r).c_str());
                std::_Exit(1);
            }
            exit_with_verdict(r, 2, {claim});
        };
        EXPECT_EXIT(child(), ::testing::ExitedWithCode(0), "");
    }
}

// A FIFO among the files (a file replaced after the scan) fails as not a
// regular file; the first pass does not wait for a writer that never comes.
TEST(StoreAttackDeathTest, AFifoInTheListFailsInsteadOfBlocking) {
    test::TempDir dir;
    const std::string fifo = (dir / "image.dcm").string();
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    const std::uint16_t closed = test::free_port();
    const auto child = [&] {
        ::alarm(120);  // a generous bound for a check that needs no time at all
        exit_with_verdict(dicom_send({{fifo}, "X", "127.0.0.1", closed, std::nullopt}, kPatient), 0, {fifo});
    };
    EXPECT_EXIT(child(), ::testing::ExitedWithCode(0), "");
}

// A peer that keeps sending response fragments without data and never a
// last one does not hold the batch for ever.
TEST(StoreAttackDeathTest, EndlessEmptyResponseFragmentsEndTheFile) {
    FakeScp scp(ScpScript{.answer = [](int n) { return n == 1 ? ScpAnswer{Reply::empty_fragments} : ScpAnswer{}; }});
    const std::uint16_t port = scp.port();
    const std::string ct = file("CT_small.dcm");
    const auto child = [&] {
        ::alarm(120);
        exit_with_verdict(dicom_send({{ct, file("MR_small.dcm")}, "STORE", "127.0.0.1", port, std::nullopt}, kWaitedOut),
                          1, {ct});
    };
    EXPECT_EXIT(child(), ::testing::ExitedWithCode(0), "");
}

// The peer answers the second file and then aborts, before the third file
// has started: no file was in flight, so none is lost.
TEST(StoreAttack, AnAbortBetweenTwoFilesCostsNoFile) {
    FakeScp scp(ScpScript{.answer = [](int n) { return n == 2 ? ScpAnswer{Reply::then_abort} : ScpAnswer{}; }});
    const std::string ct = file("CT_small.dcm");
    const auto r = send(scp.port(), {ct, ct, ct, ct});
    EXPECT_EQ(r.sent, 4u) << all_errors(r);
    EXPECT_EQ(scp.finish().associations, 2);
}

// A peer that answers the release by trickling a PDU one byte a second is
// left after the release's few seconds, not after the whole answer (40 s):
// each byte arriving within the read time-out must not renew the wait.
TEST(StoreAttack, AReleaseAnsweredByteByByteIsLeftInTime) {
    FakeScp scp(ScpScript{.trickle_release = 40});
    const std::string ct = file("CT_small.dcm");
    const auto r = send(scp.port(), {ct});
    EXPECT_EQ(r.sent, 1u) << all_errors(r);
    const auto& rec = scp.finish();
    EXPECT_TRUE(rec.released);
    EXPECT_TRUE(rec.left_while_trickling);
}

// A reply counts only as a C-STORE-RSP command: a success response that
// arrives as a data set PDV is no response, and the refusal that follows it
// is the file's answer.
TEST(StoreAttack, ASuccessSentAsDataSetPdvDoesNotHideTheRefusal) {
    FakeScp scp(ScpScript{.answer = [](int n) {
        return n == 2 ? ScpAnswer{Reply::in_data_pdv, 0xA700} : ScpAnswer{};
    }});
    const std::string ct = file("CT_small.dcm");
    const auto r = send(scp.port(), {ct, ct, ct});
    EXPECT_EQ(r.sent, 2u) << all_errors(r);
    ASSERT_EQ(r.errors.size(), 1u);
    EXPECT_TRUE(r.errors[0].starts_with(ct + ": ")) << r.errors[0];
}

// Sends an MR file, `changed` and a CT file; `change` alters `changed` once
// the first file is answered, after its reading. Only `changed` fails; the
// files around it arrive.
void expect_only_the_changed_file_fails(const std::string& changed, const std::function<void()>& change) {
    FakeScp scp(ScpScript{.answer = [&](int n) {
        if (n == 1) change();
        return ScpAnswer{};
    }});
    const auto r = send(scp.port(), {file("MR_small.dcm"), changed, file("CT_small.dcm")});
    EXPECT_EQ(r.sent, 2u) << all_errors(r);
    ASSERT_EQ(r.errors.size(), 1u);
    EXPECT_TRUE(r.errors[0].starts_with(changed + ": ")) << r.errors[0];
    EXPECT_EQ(scp.finish().data_sets.size(), 2u);
}

// A file overwritten in place (same size) between its reading and its turn
// is not sent: the bytes that would go out were never read as DICOM.
TEST(StoreAttack, AFileOverwrittenInPlaceAfterItsReadingIsNotSent) {
    test::TempDir dir;
    const std::string original = bytes_of(file("CT_small.dcm"));
    const std::string changed = write(dir, "changed.dcm", original);
    std::string garbage = original.substr(0, 400);
    for (std::size_t i = garbage.size(); i < original.size(); ++i) garbage += static_cast<char>((i * 7919 + 13) % 251);
    expect_only_the_changed_file_fails(
        changed, [&] { std::ofstream(changed, std::ios::binary | std::ios::in | std::ios::out) << garbage; });
}

// A data set that is written anew before it goes out (here: one with a
// value of odd length) is written from the bytes that were checked, not
// from whatever the path holds by then: a file replaced by another image
// after its reading is not sent under the first image's UIDs.
TEST(StoreAttack, AFileReplacedAfterItsReadingIsNotSentWhenWrittenAnew) {
    test::TempDir dir;
    const std::string odd_value = std::string("\xE1\x7F\x10\x00LO\x03\x00" "abc", 11);
    const std::string changed = write(dir, "changed.dcm", bytes_of(file("CT_small.dcm")) + odd_value);
    const std::string other = bytes_of(file("MR_small.dcm")) + odd_value;
    expect_only_the_changed_file_fails(changed,
                                       [&] { std::ofstream(changed, std::ios::binary | std::ios::trunc) << other; });
}

// More than 128 contexts: the second association proposes SOP Classes the
// node refuses all of. Those files fail with their own text; the CT file
// of the third association still arrives.
TEST(StoreAttack, ANodeRefusingEveryClassOfOneAssociationDoesNotCostTheNext) {
    test::TempDir dir;
    const std::string mr = bytes_of(file("MR_small.dcm"));  // Explicit VR: one context per SOP Class
    const std::string mr_class = "1.2.840.10008.5.1.4.1.1.4";
    const auto at = mr.find(mr_class);  // in the meta group
    ASSERT_NE(at, std::string::npos);
    std::vector<std::string> files = {file("CT_small.dcm")};
    for (int i = 0; i < 255; ++i) {
        std::string copy = mr;
        const std::string cls = "1.2.3.4.5.6.7." + std::to_string(1000 + i);  // shorter: NUL-padded
        copy.replace(at, mr_class.size(), cls + std::string(mr_class.size() - cls.size(), '\0'));
        files.push_back(write(dir, "u" + std::to_string(i), copy));
    }
    files.push_back(file("CT_small.dcm"));
    test::StoreScp scp;
    const auto r = send(scp.port(), files);
    EXPECT_EQ(r.sent, 2u) << r.errors.back();
    std::size_t refused = 0;
    for (std::size_t i = 0; i < r.errors.size(); ++i) {
        refused += r.errors[i] == files[i + 1] + ": Keine Presentation Context ausgehandelt";
    }
    EXPECT_EQ(refused, 255u) << r.errors.back();
}

// Files holding a value of odd length read without complaint and make
// storescp abort ("Odd Fragment Length"). Four of them must not cost the
// readable files that follow.
TEST(StoreAttack, FilesWithAnOddLengthValueDoNotCostTheRestOfTheBatch) {
    test::TempDir dir;
    // (7FE1,0010) LO "abc": after the pixel data, three bytes long.
    // Another instance than CT_small (its UID's last digit changed), so that both may go.
    std::string ct = bytes_of(file("CT_small.dcm"));
    const std::string uid = "1.3.6.1.4.1.5962.1.1.1.1.1.20040119072730.12322";
    for (auto at = ct.find(uid); at != std::string::npos; at = ct.find(uid, at + 1)) ct[at + uid.size() - 1] = '3';
    const std::string odd = ct + std::string("\xE1\x7F\x10\x00LO\x03\x00" "abc", 11);
    std::vector<std::string> files;
    for (int i = 0; i < 4; ++i) files.push_back(write(dir, "odd" + std::to_string(i) + ".dcm", odd));
    files.push_back(file("CT_small.dcm"));
    files.push_back(file("MR_small.dcm"));
    test::StoreScp scp;
    const auto r = send(scp.port(), files);
    EXPECT_GE(r.sent, 2u) << all_errors(r);
    for (const auto& e : r.errors) EXPECT_FALSE(e.starts_with(file("CT_small.dcm"))) << e;
    for (const auto& e : r.errors) EXPECT_FALSE(e.starts_with(file("MR_small.dcm"))) << e;
}

// A file whose meta group is written in Implicit VR (old writers do this;
// the toolkit reads it) goes out as the data set it holds, not with the
// meta elements in front of it.
TEST(StoreAttack, AFileWithAnImplicitVrMetaGroupArrives) {
    const std::string mr = bytes_of(file("MR_small.dcm"));
    const auto start = inspect_dicom_file(file("MR_small.dcm"));
    ASSERT_TRUE(start) << start.error();
    const auto element = [](std::uint16_t number, std::string value) {
        if (value.size() % 2 != 0) value += '\0';
        std::string e = {'\x02', '\x00', static_cast<char>(number & 0xFF), static_cast<char>(number >> 8)};
        const auto n = static_cast<std::uint32_t>(value.size());
        for (int i = 0; i < 4; ++i) e += static_cast<char>((n >> (8 * i)) & 0xFF);
        return e + value;
    };
    const std::string body = element(0x0001, std::string("\0\1", 2)) + element(0x0002, "1.2.840.10008.5.1.4.1.1.4") +
                             element(0x0003, "1.3.6.1.4.1.5962.1.1.4.1.1.20040826185059.5457") +
                             element(0x0010, "1.2.840.10008.1.2.1");
    const auto length = static_cast<std::uint32_t>(body.size());
    std::string group_length;
    for (int i = 0; i < 4; ++i) group_length += static_cast<char>((length >> (8 * i)) & 0xFF);
    test::TempDir dir;
    const std::string implicit_meta = write(dir, "implicit_meta.dcm",
                                            std::string(128, '\0') + "DICM" + element(0x0000, group_length) + body +
                                                mr.substr(start->data_set_offset));
    test::StoreScp scp;
    const auto r = send(scp.port(), {implicit_meta, file("CT_small.dcm")});
    EXPECT_EQ(r.sent, 2u) << all_errors(r);
    EXPECT_EQ(scp.received().size(), 2u);
}

// Copies of CT_small whose SOP Instance UID, SOP Class UID or transfer
// syntax UID breaks the rules of the wire, in `dir`, by name.
struct BrokenUid {
    const char* name;
    const char* element;  // as the refusal names it
    std::string uid;
    std::string problem;
};

const std::vector<BrokenUid>& broken_uids() {
    static const std::vector<BrokenUid> cases = {
        {"long", "SOP Instance UID", "1.2." + std::string(66, '3'), "länger als 64 Zeichen (70)"},
        {"letters", "SOP Instance UID", "1.2.840.abc.5", "enthält andere Zeichen als Ziffern und Punkte"},
        {"empty", "SOP Instance UID", "1.2..3.4", "enthält eine leere Komponente"},
        {"class", "SOP Class UID", "1.2.840.10008.5.1.4.1.1.2x", "enthält andere Zeichen als Ziffern und Punkte"},
        {"syntax", "Transfer Syntax UID", "1.2.840.10008.1.2..1", "enthält eine leere Komponente"},
    };
    return cases;
}

std::string with_broken_uid(const test::TempDir& dir, const BrokenUid& c) {
    std::string bytes = bytes_of(file("CT_small.dcm"));
    const std::string element = c.element;
    // Each replacement keeps the value's padded length, so the file stays whole.
    const auto replace = [&](const std::string& from, const std::string& to) {
        for (auto at = bytes.find(from); at != std::string::npos; at = bytes.find(from, at + to.size())) {
            bytes.replace(at, from.size(), to);
        }
    };
    if (element == "Transfer Syntax UID") {
        replace(std::string("1.2.840.10008.1.2.1\0", 20), c.uid);
        return write(dir, std::string(c.name) + ".dcm", bytes);
    }
    if (element == "SOP Class UID") {
        replace(std::string("1.2.840.10008.5.1.4.1.1.2\0", 26), c.uid);
        return write(dir, std::string(c.name) + ".dcm", bytes);
    }
    const std::string path = (dir / (std::string(c.name) + ".dcm")).string();
    const auto made = test::run_process("/usr/bin/python3",
                                        {"-c",
                                         "import sys, warnings, pydicom\n"
                                         "warnings.simplefilter('ignore')\n"
                                         "d = pydicom.dcmread(sys.argv[1])\n"
                                         "d.file_meta.MediaStorageSOPInstanceUID = d.SOPInstanceUID = sys.argv[2]\n"
                                         "d.save_as(sys.argv[3])\n",
                                         file("CT_small.dcm"), c.uid, path});
    EXPECT_EQ(made.exit_code, 0) << made.err;
    return path;
}

std::string refusal(const std::string& path, const BrokenUid& c) {
    return path + ": Nicht gesendet: " + c.element + " \"" + c.uid + "\" ist ungültig: " + c.problem;
}

// Files whose UIDs break the rules of the wire are refused before any byte
// of them goes out, each with a text naming the UID and what is wrong with
// it: no command carries them, no proposed context names them. A component
// with a leading zero is let through, as nodes store such files.
TEST(StoreAttack, FilesWithBrokenUidsAreRefusedBeforeAnyByteGoesOut) {
    test::TempDir dir;
    std::vector<std::string> files, expected;
    for (const auto& c : broken_uids()) {
        files.push_back(with_broken_uid(dir, c));
        expected.push_back(refusal(files.back(), c));
    }
    files.push_back(file("CT_small.dcm"));
    files.push_back(with_broken_uid(dir, {"zero", "SOP Instance UID", "1.2.840.0123.5", ""}));
    FakeScp scp(ScpScript{});
    const auto r = send(scp.port(), files);
    EXPECT_EQ(r.sent, 2u);
    EXPECT_EQ(r.errors, expected);
    const auto& rec = scp.finish();
    EXPECT_EQ(rec.commands.size(), 2u);
    for (const auto& context : rec.request.contexts) {
        EXPECT_EQ(context.abstract_syntax, "1.2.840.10008.5.1.4.1.1.2");
        for (const auto& syntax : context.transfer_syntaxes) EXPECT_NE(syntax, "1.2.840.10008.1.2..1");
    }
}

// Four files whose SOP Instance UIDs are too long (65 to 100 characters),
// on which storescp and Orthanc abort the association, then two good ones.
std::vector<std::string> broken_then_good(const test::TempDir& dir) {
    std::vector<std::string> files;
    for (const std::size_t length : {65, 66, 70, 100}) {
        const std::string name = "long" + std::to_string(length);
        files.push_back(with_broken_uid(dir, {name.c_str(), "SOP Instance UID", "1.2." + std::string(length - 4, '7'), ""}));
    }
    files.push_back(file("CT_small.dcm"));
    files.push_back(file("MR_small.dcm"));
    return files;
}

// Four such files made storescp abort the association once each, which used
// up the new associations the batch allowed: the good files after them were
// never tried. Refused here, they cost nothing: both good files arrive, and
// only they.
TEST(StoreAttack, BrokenUidsCostNoGoodFileOnStorescp) {
    test::TempDir dir;
    test::StoreScp scp;
    const auto r = send(scp.port(), broken_then_good(dir));
    EXPECT_EQ(r.sent, 2u) << all_errors(r);
    EXPECT_EQ(r.errors.size(), 4u);
    EXPECT_EQ(scp.received().size(), 2u);
}

// The same with Orthanc, a PACS.
TEST(Orthanc, BrokenUidsCostNoGoodFile) {
    if (!fs::exists("/usr/sbin/Orthanc")) GTEST_SKIP() << "Orthanc is not installed";
    test::TempDir dir;
    test::Orthanc orthanc;
    const auto r = dicom_send({broken_then_good(dir), "ORTHANC", "127.0.0.1", orthanc.dicom_port(), "QZTEST"}, kPatient);
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(r->sent, 2u) << all_errors(*r);
    EXPECT_EQ(r->errors.size(), 4u);
    EXPECT_EQ(nlohmann::json::parse(orthanc.get("/statistics"))["CountInstances"], 2);
}

// A peer whose maximum length is too small for any command: every file
// says so; none is blamed on a connection that never broke.
TEST(StoreAttack, ATooSmallMaximumLengthIsNamedForEveryFile) {
    FakeScp scp(ScpScript{.max_length = 8});
    const std::string ct = file("CT_small.dcm");
    const auto r = send(scp.port(), {ct, ct, ct, ct, ct, ct});
    EXPECT_EQ(r.sent, 0u);
    for (const auto& e : r.errors) EXPECT_NE(e.find("PDU is too large"), std::string::npos) << e;
}

}  // namespace
}  // namespace qz::dicom
