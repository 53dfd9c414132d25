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
    const std::string odd = bytes_of(file("CT_small.dcm")) + std::string("\xE1\x7F\x10\x00LO\x03\x00" "abc", 11);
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
