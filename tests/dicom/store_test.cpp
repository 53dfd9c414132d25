#include "dicom/storage_sender.hpp"
#include "dicom/dicom_file.hpp"
#include "support/process.hpp"
#include "support/pydicom_files.hpp"
#include "support/temp_dir.hpp"
#include "support/dicom_peers.hpp"
#include "support/fake_scp.hpp"
#include "support/recording_job.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <functional>
#include <iterator>
#include <set>

namespace qz::dicom {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test::FakeScp;
using test::Reply;
using test::ScpAnswer;
using test::ScpScript;

// The program's own limits wherever a peer is expected to answer (a busy
// machine's storescp or Orthanc may take seconds); short ones where a peer is
// waited out.
constexpr Timeouts kPatient = kStorageTimeouts;
constexpr Timeouts kWaitedOut{1s, 2s, 2s};
const fs::path kFiles = test::pydicom_test_files();

std::string file(const std::string& name) { return (kFiles / name).string(); }

std::string read_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
}

DicomSendResult send(std::uint16_t port, std::vector<std::string> files, std::string aet = "STORE",
                     Timeouts timeouts = kPatient) {
    const std::size_t count = files.size();
    auto r = dicom_send({std::move(files), std::move(aet), "127.0.0.1", port, "QZTEST"}, timeouts);
    EXPECT_TRUE(r) << r.error();
    if (!r) return {};
    EXPECT_EQ(r->sent + r->failed, count);
    EXPECT_EQ(r->failed, r->errors.size());
    return *r;
}

// A copy of `source` in `dir` as another SOP Instance, changed by the
// Python statements `change` (on the data set `d`).
std::string another_instance(const test::TempDir& dir, const std::string& source, const std::string& name,
                             const std::string& change = "") {
    const std::string path = (dir.path() / name).string();
    const auto made = test::run_process("/usr/bin/python3",
                                        {"-c",
                                         "import sys, pydicom\n"
                                         "from pydicom.uid import generate_uid\n"
                                         "d = pydicom.dcmread(sys.argv[1])\n"
                                         "d.file_meta.MediaStorageSOPInstanceUID = d.SOPInstanceUID = generate_uid()\n" +
                                             change + "\nd.save_as(sys.argv[2])\n",
                                         source, path});
    EXPECT_EQ(made.exit_code, 0) << made.err;
    return path;
}

// The Message ID of each C-STORE-RQ that arrived.
std::vector<int> message_ids(const test::ScpRecord& record) {
    std::vector<int> ids;
    for (const auto& c : record.commands) {
        for (std::size_t i = 0; i + 8 <= c.size();) {
            const int el = c[i + 2] | (c[i + 3] << 8);
            const std::uint32_t len = c[i + 4] | (c[i + 5] << 8) | (c[i + 6] << 16) | (std::uint32_t(c[i + 7]) << 24);
            if (el == 0x0110) ids.push_back(c[i + 8] | (c[i + 9] << 8));
            i += 8 + len;
        }
    }
    return ids;
}

TEST(StoreReal, StorescpTakesEveryUncompressedOrDecompressibleFile) {
    test::StoreScp scp;  // uncompressed syntaxes only
    // The MR variants are one SOP Instance in three codings: one batch each.
    const std::vector<std::vector<std::string>> batches = {
        {file("CT_small.dcm"), file("MR_small_bigendian.dcm"), file("waveform_ecg.dcm"), file("JPGExtended.dcm"),
         file("image_dfl.dcm"), file("JPEG2000.dcm")},
        {file("MR_small_RLE.dcm")},
        {file("MR_small_jpeg_ls_lossless.dcm")},
    };
    for (const auto& batch : batches) {
        const auto r = send(scp.port(), batch);
        EXPECT_EQ(r.sent, batch.size()) << (r.errors.empty() ? "" : r.errors[0]);
    }
    EXPECT_EQ(scp.received().size(), 6u);
}

// Damaged files fail on their own, before any byte of them is sent; the
// files around them arrive. A file without a preamble is sent like any other.
TEST(StoreReal, DamagedFilesCostOnlyThemselves) {
    test::TempDir dir;
    const std::string bytes = read_file(file("CT_small.dcm"));
    const auto write = [&](const std::string& name, const std::string& content) {
        std::ofstream(dir.path() / name, std::ios::binary) << content;
        return (dir.path() / name).string();
    };
    std::string noise(30000, '\0');
    for (std::size_t i = 0; i < noise.size(); ++i) noise[i] = static_cast<char>((i * 7919 + 13) % 251);
    const std::string truncated = write("truncated.dcm", bytes.substr(0, 20000));
    const std::string garbage = write("garbage.dcm", bytes.substr(0, 500) + noise);
    const std::string no_preamble = write("no_preamble.dcm", bytes.substr(128));
    test::StoreScp scp;
    const auto r = send(scp.port(), {file("MR_small.dcm"), truncated, garbage, no_preamble, file("waveform_ecg.dcm")});
    EXPECT_EQ(r.sent, 3u);
    ASSERT_EQ(r.errors.size(), 2u);
    EXPECT_TRUE(r.errors[0].starts_with(truncated + ": damaged DICOM file: ")) << r.errors[0];
    EXPECT_TRUE(r.errors[1].starts_with(garbage + ": ")) << r.errors[1];
    EXPECT_EQ(scp.received().size(), 3u);
}

// A JPEG 2000 image reaches a node that takes Implicit VR Little Endian only,
// with the pixels that pydicom decodes from the original.
TEST(StoreReal, Jpeg2000IsDecodedForAnUncompressedOnlyPeer) {
    const std::vector<std::string> names = {"JPEG2000.dcm", "MR_small_jp2klossless.dcm", "693_J2KI.dcm",
                                            "J2K_pixelrep_mismatch.dcm"};
    for (const auto& name : names) {
        test::StoreScp scp({"+xi"});
        const auto r = send(scp.port(), {file(name)});
        ASSERT_EQ(r.sent, 1u) << name << ": " << (r.errors.empty() ? "" : r.errors[0]);
        const auto received = scp.received();
        ASSERT_EQ(received.size(), 1u);
        const auto compared = test::run_process(
            "/usr/bin/python3",
            {"-c",
             "import sys, warnings, numpy, pydicom\n"
             "warnings.simplefilter('ignore')\n"
             "a = pydicom.dcmread(sys.argv[1]); b = pydicom.dcmread(sys.argv[2])\n"
             "assert b.file_meta.TransferSyntaxUID == '1.2.840.10008.1.2', b.file_meta.TransferSyntaxUID\n"
             "x = a.pixel_array; y = b.pixel_array\n"
             "assert x.shape == y.shape, (x.shape, y.shape)\n"
             "assert numpy.array_equal(x.astype('int64'), y.astype('int64')), 'pixels differ'\n",
             file(name), received[0].string()});
        EXPECT_EQ(compared.exit_code, 0) << name << ": " << compared.err;
    }
}

TEST(StoreReal, StorescpAcceptingAllGetsTheFilesAsStored) {
    test::StoreScp scp({"+xa"});
    const auto r = send(scp.port(), {file("JPEG2000.dcm"), file("MR_small_RLE.dcm")});
    EXPECT_EQ(r.sent, 2u) << (r.errors.empty() ? "" : r.errors[0]);
    // What storescp wrote keeps the syntax each file was stored in: JPEG 2000 and RLE.
    auto arrived = test::stored_transfer_syntaxes(scp.received());
    std::sort(arrived.begin(), arrived.end());
    EXPECT_EQ(arrived, (std::vector<std::string>{"1.2.840.10008.1.2.4.91", "1.2.840.10008.1.2.5"}));
}

TEST(StoreReal, ImplicitOnlyPeerGetsExplicitFilesReEncoded) {
    test::StoreScp scp({"+xi"});
    const auto r = send(scp.port(), {file("CT_small.dcm"), file("MR_small.dcm")});
    EXPECT_EQ(r.sent, 2u) << (r.errors.empty() ? "" : r.errors[0]);
}

// One report before each file and one at the end: done rises by one per
// file up to the total, each report names the file going out, bytes grow.
TEST(StoreReal, ReportsEachFileToStorescp) {
    test::StoreScp scp;
    const std::vector<std::string> files = {file("CT_small.dcm"), file("MR_small.dcm"), file("not-there.dcm"),
                                            file("waveform_ecg.dcm"), file("CT_small.dcm")};
    test::RecordingJob job;
    const auto r = dicom_send({files, "STORE", "127.0.0.1", scp.port(), "QZTEST"}, kPatient, job.job());
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(r->sent, 4u);

    const auto events = job.events();
    std::vector<std::uint64_t> done;
    std::vector<std::string> named;
    std::uint64_t bytes = 0;
    for (const auto& e : events) {
        EXPECT_EQ(e.at("stage"), "send");
        EXPECT_EQ(e.at("total"), files.size());
        EXPECT_GE(e.at("bytes").get<std::uint64_t>(), bytes);
        bytes = e.at("bytes").get<std::uint64_t>();
        if (done.empty() || done.back() != e.at("done").get<std::uint64_t>()) {
            done.push_back(e.at("done").get<std::uint64_t>());
            named.push_back(e.at("file").get<std::string>());
        }
    }
    // The unreadable file is settled before the first one goes out.
    EXPECT_EQ(done, (std::vector<std::uint64_t>{1, 2, 3, 4, 5}));
    EXPECT_EQ(named, (std::vector<std::string>{files[0], files[1], files[3], files[4], files[4]}));
    EXPECT_GT(bytes, fs::file_size(files[0]) + fs::file_size(files[1]));
}

TEST(Orthanc, ReceivesEveryInstanceOnce) {
    if (!fs::exists("/usr/sbin/Orthanc")) GTEST_SKIP() << "Orthanc is not installed";
    test::Orthanc orthanc;
    // Files whose meta and data set name the same instance (some pydicom files do not).
    const std::vector<std::string> files = {file("CT_small.dcm"),  file("MR_small.dcm"), file("waveform_ecg.dcm"),
                                            file("test-SR.dcm"),   file("JPGExtended.dcm"), file("liver_1frame.dcm"),
                                            file("image_dfl.dcm"), file("CT_small.dcm")};
    const auto r = send(orthanc.dicom_port(), files, "ORTHANC");
    EXPECT_EQ(r.sent, files.size()) << (r.errors.empty() ? "" : r.errors[0]);
    const auto stats = nlohmann::json::parse(orthanc.get("/statistics"));
    EXPECT_EQ(stats["CountInstances"], 7);  // CT_small twice is one instance
}

// Orthanc keeps one data set per SOP Instance: another file under a UID
// already sent in the batch is not sent and names the file that was; the
// same data set again (the same file twice, or a copy) is sent. Orthanc
// holds the first file's data set.
TEST(Orthanc, AnotherFileUnderAnInstanceAlreadySentIsNotSent) {
    if (!fs::exists("/usr/sbin/Orthanc")) GTEST_SKIP() << "Orthanc is not installed";
    test::TempDir dir;
    const std::string ct = file("CT_small.dcm");
    const std::string copy = (dir.path() / "copy.dcm").string();
    fs::copy_file(ct, copy);
    const std::string other = (dir.path() / "other.dcm").string();
    const auto made = test::run_process("/usr/bin/python3", {"-c",
                                                             "import sys, pydicom\n"
                                                             "d = pydicom.dcmread(sys.argv[1])\n"
                                                             "d.PatientName = 'ANDERER^PATIENT'\n"
                                                             "d.save_as(sys.argv[2])\n",
                                                             ct, other});
    ASSERT_EQ(made.exit_code, 0) << made.err;
    test::Orthanc orthanc;
    const auto r = send(orthanc.dicom_port(), {ct, other, copy, ct}, "ORTHANC");
    EXPECT_EQ(r.sent, 3u);
    EXPECT_EQ(r.errors, std::vector<std::string>{other + ": Nicht gesendet: dieselbe SOP Instance UID wie die schon "
                                                         "gesendete Datei " + ct});
    const auto instances = nlohmann::json::parse(orthanc.get("/instances"));
    ASSERT_EQ(instances.size(), 1u);
    const auto tags = nlohmann::json::parse(orthanc.get("/instances/" + instances[0].get<std::string>() + "/tags?simplify"));
    EXPECT_EQ(tags["PatientName"], "CompressedSamples^CT1");
}

// A file whose namesake was not stored is sent: the node holds neither yet.
TEST(StoreFake, AFileWhoseNamesakeWasRefusedIsSent) {
    test::TempDir dir;
    const std::string ct = file("CT_small.dcm");
    const std::string other = (dir.path() / "other.dcm").string();
    const auto made = test::run_process("/usr/bin/python3", {"-c",
                                                             "import sys, pydicom\n"
                                                             "d = pydicom.dcmread(sys.argv[1])\n"
                                                             "d.PatientName = 'ANDERER^PATIENT'\n"
                                                             "d.save_as(sys.argv[2])\n",
                                                             ct, other});
    ASSERT_EQ(made.exit_code, 0) << made.err;
    FakeScp scp(ScpScript{.answer = [](int n) { return n == 1 ? ScpAnswer{Reply::status, 0xA700} : ScpAnswer{}; }});
    const auto r = send(scp.port(), {ct, other, ct});
    EXPECT_EQ(r.sent, 1u);
    EXPECT_EQ(r.errors, (std::vector<std::string>{
                            ct + ": C-STORE fehlgeschlagen (Status A700H)",
                            ct + ": Nicht gesendet: dieselbe SOP Instance UID wie die schon gesendete Datei " + other,
                        }));
}

// Every file of pydicom's test data, in name order: each file stands or falls
// on its own. No failure comes from the link or from another file's reply.
TEST(Orthanc, EveryTestFileStandsOnItsOwn) {
    if (!fs::exists("/usr/sbin/Orthanc")) GTEST_SKIP() << "Orthanc is not installed";
    std::vector<std::string> files;
    for (const auto& e : fs::recursive_directory_iterator(kFiles)) {
        if (e.is_regular_file()) files.push_back(e.path().string());
    }
    std::sort(files.begin(), files.end());
    test::Orthanc orthanc;
    const auto r = send(orthanc.dicom_port(), files, "ORTHANC");
    for (const auto& e : r.errors) {
        EXPECT_EQ(e.find("Antwort fehlgeschlagen"), std::string::npos) << e;
        EXPECT_EQ(e.find("Unerwartete Antwort"), std::string::npos) << e;
        EXPECT_EQ(e.find("Verbindung"), std::string::npos) << e;
        EXPECT_EQ(e.find("Senden fehlgeschlagen"), std::string::npos) << e;
        EXPECT_EQ(e.find("Datenstrom fehlgeschlagen"), std::string::npos) << e;
    }
    // Files that name an instance already sent with another data set are
    // not sent; they say so.
    std::uint32_t namesakes = 0;
    for (const auto& e : r.errors) namesakes += e.find(": Nicht gesendet: dieselbe SOP Instance UID wie ") != std::string::npos;
    EXPECT_GE(r.sent + namesakes, 120u);  // 128 on pydicom 2.3
    const auto stats = nlohmann::json::parse(orthanc.get("/statistics"));
    EXPECT_GT(stats["CountInstances"].get<int>(), 60);  // many test files share their instance UIDs
}

// Stopped when three files are done: the fourth, about to go, and the rest
// are not sent, and say so. Orthanc holds exactly the sent ones.
TEST(Orthanc, AStoppedSendHoldsExactlyTheFilesReportedSent) {
    if (!fs::exists("/usr/sbin/Orthanc")) GTEST_SKIP() << "Orthanc is not installed";
    test::Orthanc orthanc;
    const std::vector<std::string> files = {file("CT_small.dcm"),  file("MR_small.dcm"), file("waveform_ecg.dcm"),
                                            file("test-SR.dcm"),   file("JPGExtended.dcm"), file("liver_1frame.dcm"),
                                            file("image_dfl.dcm")};
    test::RecordingJob job([](const json::Json& e) { return e.at("done") == 3; });
    const auto r = dicom_send({files, "ORTHANC", "127.0.0.1", orthanc.dicom_port(), "QZTEST"}, kPatient, job.job());
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(r->sent, 3u);
    std::vector<std::string> not_sent;
    for (std::size_t i = 3; i < files.size(); ++i) not_sent.push_back(files[i] + ": Nicht gesendet: abgebrochen");
    EXPECT_EQ(r->errors, not_sent);
    EXPECT_EQ(r->failed, 4u);

    std::set<std::string> expected;
    for (std::size_t i = 0; i < 3; ++i) expected.insert(inspect_dicom_file(files[i]).value().sop_instance);
    std::set<std::string> held;
    for (const auto& id : nlohmann::json::parse(orthanc.get("/instances"))) {
        const auto instance = nlohmann::json::parse(orthanc.get("/instances/" + id.get<std::string>()));
        held.insert(instance["MainDicomTags"]["SOPInstanceUID"].get<std::string>());
    }
    EXPECT_EQ(held, expected);
}

// A file that changes between its reading and its turn is not sent; the
// association carries on. A small file is sent from a reading made at its
// turn: one written since its first reading is not sent either, even when
// it is still a whole DICOM file of the same size and instance.
TEST(StoreFake, AFileChangedAfterItsReadingIsNotSent) {
    const std::string original = read_file(file("CT_small.dcm"));
    const std::vector<std::pair<const char*, std::function<void(const std::string&)>>> changes = {
        {"cut short", [](const std::string& path) { fs::resize_file(path, 20000); }},
        {"one pixel rewritten in place",
         [&](const std::string& path) {
             std::string bytes = original;
             bytes[bytes.size() - 2] = static_cast<char>(bytes[bytes.size() - 2] ^ 0x5A);
             std::ofstream(path, std::ios::binary | std::ios::in | std::ios::out) << bytes;
         }},
    };
    for (const auto& [name, change] : changes) {
        SCOPED_TRACE(name);
        test::TempDir dir;
        const std::string changed = (dir.path() / "changed.dcm").string();
        fs::copy_file(file("CT_small.dcm"), changed);
        // Written long ago, so that the change cannot share its time stamp.
        fs::last_write_time(changed, fs::last_write_time(changed) - std::chrono::hours(1));
        FakeScp scp(ScpScript{.answer = [&](int n) {
            if (n == 1) change(changed);  // while the first file is answered
            return ScpAnswer{};
        }});
        const auto r = send(scp.port(), {file("MR_small.dcm"), changed, file("CT_small.dcm")});
        EXPECT_EQ(r.sent, 2u);
        EXPECT_EQ(r.errors, std::vector<std::string>{changed + ": the file changed after it was read"});
        const auto& received = scp.finish();
        EXPECT_EQ(received.associations, 1);
        EXPECT_EQ(received.data_sets.size(), 2u);
    }
}

TEST(StoreFake, FragmentsFollowThePeersMaximumLength) {
    struct Case {
        std::optional<std::uint32_t> max;
        std::size_t fragment;  // expected size of every fragment but the last
    };
    // CT_small's data set is 38 KB; 0 means no limit: one fragment.
    for (const auto& c : {Case{std::nullopt, 16372}, Case{0, 0}, Case{1006, 1000}}) {
        FakeScp scp(ScpScript{.max_length = c.max});
        EXPECT_EQ(send(scp.port(), {file("CT_small.dcm")}).sent, 1u);
        const auto& rec = scp.finish();
        ASSERT_EQ(rec.data_sets.size(), 1u);
        const std::size_t total = rec.data_sets[0].size();
        const auto& sizes = rec.data_fragment_sizes;
        if (c.fragment == 0) {
            EXPECT_EQ(sizes, std::vector<std::size_t>{total});
        } else {
            EXPECT_EQ(sizes.size(), (total + c.fragment - 1) / c.fragment);
            for (std::size_t i = 0; i + 1 < sizes.size(); ++i) EXPECT_EQ(sizes[i], c.fragment);
        }
        for (std::size_t i = 0; i < sizes.size(); ++i) {
            EXPECT_EQ(rec.data_fragment_controls[i], i + 1 == sizes.size() ? 0x02 : 0x00);
        }
    }
}

TEST(StoreFake, OwnSyntaxAndUncompressedContextsInFirstSeenOrder) {
    FakeScp scp(ScpScript{});
    const auto r = send(scp.port(), {file("JPGExtended.dcm"), file("CT_small.dcm"), file("MR_small.dcm"),
                                     file("SC_rgb_rle.dcm"), file("CT_small.dcm")});
    // Every file on a context of its own syntax: all go out as stored.
    EXPECT_EQ(r.sent, 5u) << (r.errors.empty() ? "" : r.errors[0]);
    const auto& rec = scp.finish();
    const std::vector<std::string> pair = {"1.2.840.10008.1.2.1", "1.2.840.10008.1.2"};
    const std::string sc = "1.2.840.10008.5.1.4.1.1.7", ct = "1.2.840.10008.5.1.4.1.1.2",
                      mr = "1.2.840.10008.5.1.4.1.1.4";
    const std::vector<std::pair<std::string, std::vector<std::string>>> expected = {
        {sc, {"1.2.840.10008.1.2.4.51"}}, {sc, pair}, {ct, pair}, {mr, pair}, {sc, {"1.2.840.10008.1.2.5"}}};
    ASSERT_EQ(rec.request.contexts.size(), expected.size());
    for (std::size_t i = 0; i < expected.size(); ++i) {
        EXPECT_EQ(rec.request.contexts[i].id, 2 * i + 1);
        EXPECT_EQ(rec.request.contexts[i].abstract_syntax, expected[i].first);
        EXPECT_EQ(rec.request.contexts[i].transfer_syntaxes, expected[i].second);
    }
    // As stored: the data set is the file's bytes behind its meta group.
    ASSERT_EQ(rec.data_sets.size(), 5u);
    const std::string jpeg = read_file(file("JPGExtended.dcm"));
    const auto offset = inspect_dicom_file(file("JPGExtended.dcm"))->data_set_offset;
    EXPECT_EQ(std::string(rec.data_sets[0].begin(), rec.data_sets[0].end()), jpeg.substr(offset));
    EXPECT_EQ(rec.request.calling_ae, "QZTEST          ");
    EXPECT_TRUE(rec.released);
}

TEST(StoreFake, MoreThan128ContextsSpreadOverAssociations) {
    // 130 SOP Classes need 130 uncompressed contexts: two associations.
    test::TempDir dir;
    std::vector<std::string> files;
    const std::string bytes = read_file(file("CT_small.dcm"));
    const std::string ct_class = "1.2.840.10008.5.1.4.1.1.2";
    const auto at = bytes.find(ct_class);  // in the meta group
    ASSERT_NE(at, std::string::npos);
    for (int i = 0; i < 130; ++i) {
        std::string copy = bytes;
        const std::string cls = "1.2.3.4.5.6.7.8." + std::to_string(100 + i);  // shorter: NUL-padded
        copy.replace(at, ct_class.size(), cls + std::string(ct_class.size() - cls.size(), '\0'));
        files.push_back((dir.path() / ("f" + std::to_string(i))).string());
        std::ofstream(files.back(), std::ios::binary) << copy;
    }
    FakeScp scp(ScpScript{});
    const auto r = send(scp.port(), files);
    EXPECT_EQ(r.sent, 130u) << (r.errors.empty() ? "" : r.errors[0]);
    const auto& rec = scp.finish();
    EXPECT_EQ(rec.associations, 2);
    EXPECT_EQ(rec.request.contexts.size(), 2u);  // the second association
    EXPECT_EQ(message_ids(rec).back(), 130);
}

TEST(StoreFake, UncompressedFileIsCompressedLosslesslyForACompressedContext) {
    // The peer refuses the uncompressed contexts; MR_small may go on the RLE file's context.
    FakeScp scp(ScpScript{.choose = [](const std::string&, const std::vector<std::string>& proposed) {
        return proposed.size() > 1 ? std::nullopt : std::optional<std::string>(proposed[0]);
    }});
    test::TempDir dir;  // MR_small and MR_small_RLE are one instance: a copy under another UID
    const auto r = send(scp.port(), {file("MR_small_RLE.dcm"), another_instance(dir, file("MR_small.dcm"), "mr.dcm")});
    EXPECT_EQ(r.sent, 2u) << (r.errors.empty() ? "" : r.errors[0]);
    const auto& sets = scp.finish().data_sets;
    ASSERT_EQ(sets.size(), 2u);
    // Encapsulated pixel data: an item tag (FFFE,E000) follows (7FE0,0010).
    const std::vector<std::uint8_t> pixel_data = {0xE0, 0x7F, 0x10, 0x00};
    const std::vector<std::uint8_t> item = {0xFE, 0xFF, 0x00, 0xE0};
    const auto at = std::search(sets[1].begin(), sets[1].end(), pixel_data.begin(), pixel_data.end());
    ASSERT_NE(at, sets[1].end());
    EXPECT_NE(std::search(at, sets[1].end(), item.begin(), item.end()), sets[1].end());
    EXPECT_LT(sets[1].size(), fs::file_size(file("MR_small.dcm")));
}

TEST(StoreFake, RefusedSopClassStatusesAndMessageIds) {
    FakeScp scp(ScpScript{
        .choose = [](const std::string& abstract, const std::vector<std::string>& proposed) {
            return abstract == "1.2.840.10008.5.1.4.1.1.4" ? std::nullopt : std::optional<std::string>(proposed[0]);
        },
        .answer = [](int n) {
            const std::uint16_t statuses[] = {0xB000, 0x0107, 0x0000};
            if (n == 4) return ScpAnswer{Reply::no_status};
            if (n == 5) return ScpAnswer{Reply::undecodable};
            return ScpAnswer{Reply::status, statuses[(n - 1) % 3]};
        }});
    const std::string ct = file("CT_small.dcm"), mr = file("MR_small.dcm");
    const auto r = send(scp.port(), {ct, mr, ct, ct, ct, ct, "/no/such/file.dcm"});
    EXPECT_EQ(r.sent, 2u);  // B000 and 0000
    EXPECT_EQ(r.errors, (std::vector<std::string>{
                            "/no/such/file.dcm: No such file or directory (os error 2)",
                            mr + ": Keine Presentation Context ausgehandelt",
                            ct + ": C-STORE fehlgeschlagen (Status 0107H)",
                            ct + ": C-STORE fehlgeschlagen (Status FFFFH)",
                            ct + ": C-STORE fehlgeschlagen (Status FFFFH)",
                        }));
    // The refused MR file used up number 2; the unreadable file got none.
    EXPECT_EQ(message_ids(scp.finish()), (std::vector<int>{1, 3, 4, 5, 6}));
}

// A stop ends the batch at once: the file in flight is not sent, and since
// its data set had not gone out whole the association is aborted, so that
// the peer never keeps half of it; a job stopped before the first file opens
// no association at all.
TEST(StoreFake, AStopAbortsTheAssociationWithTheFileInFlightNotSent) {
    const std::string ct = file("CT_small.dcm");
    const std::string cancelled = ct + ": Nicht gesendet: abgebrochen";
    struct Case {
        bool stopped_before;
        std::uint32_t sent;
        int associations;
        std::vector<int> ids;
        std::size_t data_sets;
    } cases[] = {
        {false, 2, 1, {1, 2, 3}, 2},  // stopped when two are done: the third is in flight
        {true, 0, 0, {}, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.stopped_before);
        FakeScp scp(ScpScript{});
        test::RecordingJob job([](const json::Json& e) { return e.at("done") == 2; });
        if (c.stopped_before) job.request_stop();
        const auto r = dicom_send({{ct, ct, ct, ct, ct}, "STORE", "127.0.0.1", scp.port(), "QZTEST"}, kPatient, job.job());
        ASSERT_TRUE(r) << r.error();
        EXPECT_EQ(r->sent, c.sent);
        EXPECT_EQ(r->errors, std::vector<std::string>(5 - c.sent, cancelled));
        const auto& rec = scp.finish();
        EXPECT_EQ(rec.associations, c.associations);
        if (c.associations > 0) {
            EXPECT_TRUE(rec.aborted);
            EXPECT_FALSE(rec.released);
        }
        EXPECT_EQ(message_ids(rec), c.ids);
        EXPECT_EQ(rec.data_sets.size(), c.data_sets);
    }
}

// The peer's A-ABORT instead of a reply is named as such.
TEST(StoreFake, AnAbortCostsOnlyTheFileInFlight) {
    FakeScp scp(ScpScript{.answer = [](int n) { return n == 3 ? ScpAnswer{Reply::abort} : ScpAnswer{}; }});
    const std::string ct = file("CT_small.dcm");
    const auto r = send(scp.port(), {ct, ct, ct, ct, ct});
    EXPECT_EQ(r.sent, 4u);
    EXPECT_EQ(r.errors, std::vector<std::string>{ct + ": Vom Empfänger abgebrochen"});
    const auto& rec = scp.finish();
    EXPECT_EQ(rec.associations, 2);
    EXPECT_EQ(message_ids(rec), (std::vector<int>{1, 2, 3, 4, 5}));
}

// Four files in a row that the peer aborts on cost only themselves: the
// files after them still go, each abort on a new association.
TEST(StoreFake, FilesThePeerAbortsOnDoNotCostTheFilesAfterThem) {
    FakeScp scp(ScpScript{.answer = [](int n) { return n <= 4 || n == 7 ? ScpAnswer{Reply::abort} : ScpAnswer{}; }});
    const std::string ct = file("CT_small.dcm");
    const auto r = send(scp.port(), {ct, ct, ct, ct, ct, ct, ct, ct});
    EXPECT_EQ(r.sent, 3u);
    EXPECT_EQ(r.errors, std::vector<std::string>(5, ct + ": Vom Empfänger abgebrochen"));
    EXPECT_EQ(scp.finish().associations, 6);
}

// A peer that aborts every file is given up on after eight associations
// lost in a row; a silent one after the first time-out, which has held the
// batch long enough. Either way the result says the node was lost.
TEST(StoreFake, APeerThatKeepsFailingIsGivenUpOn) {
    struct Case {
        Reply reply;
        std::string error;
        int associations;
        std::string given_up;  // after the address
    };
    const std::string ct = file("CT_small.dcm");
    const std::vector<Case> cases = {
        {Reply::abort, ct + ": Vom Empfänger abgebrochen", 8, " ist 8-mal hintereinander abgebrochen"},
        {Reply::silence, ct + ": Antwort fehlgeschlagen: failed to receive pdu: read timed out", 1, ""},
    };
    for (const auto& c : cases) {
        FakeScp scp(ScpScript{.answer = [&](int) { return ScpAnswer{c.reply}; }});
        const auto r = send(scp.port(), std::vector<std::string>(10, ct), "STORE", kWaitedOut);
        EXPECT_EQ(r.sent, 0u);
        EXPECT_TRUE(r.peer_lost);
        ASSERT_EQ(r.errors.size(), 10u);
        const auto lost = static_cast<std::size_t>(c.associations);
        for (std::size_t i = 0; i < lost; ++i) EXPECT_EQ(r.errors[i], c.error);
        const std::string address = "127.0.0.1:" + std::to_string(scp.port());
        const std::string given_up = c.given_up.empty() ? ct + ": Nicht gesendet: keine Antwort von " + address
                                                        : ct + ": Nicht gesendet: die Verbindung zu " + address + c.given_up;
        for (std::size_t i = lost; i < r.errors.size(); ++i) EXPECT_EQ(r.errors[i], given_up);
        EXPECT_EQ(scp.finish().associations, c.associations);
    }
}

TEST(StoreFake, APeerThatStopsFailsTheRestAtOnce) {
    FakeScp scp(ScpScript{.answer = [](int n) { return n == 2 ? ScpAnswer{Reply::abort} : ScpAnswer{}; },
                          .associations = 1});
    const std::string ct = file("CT_small.dcm");
    const auto r = send(scp.port(), {ct, ct, ct, ct});
    EXPECT_EQ(r.sent, 1u);
    EXPECT_TRUE(r.peer_lost);
    const std::string refused = ct + ": Verbindung zu 127.0.0.1:" + std::to_string(scp.port()) +
                                " fehlgeschlagen: could not connect to server";
    EXPECT_EQ(r.errors, (std::vector<std::string>{ct + ": Vom Empfänger abgebrochen", refused, refused}));
}

// A batch whose last file was lost with its association does not know yet
// whether the node is still there: it asks with one more association. A node
// that is gone (died mid-study) makes the result say so, so that the file is
// tried again with the rest; one that only would not take that file is not lost.
TEST(StoreFake, ALastFileLostWithItsAssociationAsksWhetherTheNodeIsThere) {
    const std::string ct = file("CT_small.dcm");
    for (const int associations : {1, 1000}) {
        FakeScp scp(ScpScript{.answer = [](int n) { return n == 1 ? ScpAnswer{Reply::abort} : ScpAnswer{}; },
                              .associations = associations});
        const auto r = send(scp.port(), {ct});
        EXPECT_EQ(r.sent, 0u);
        EXPECT_EQ(r.errors, std::vector<std::string>{ct + ": Vom Empfänger abgebrochen"});
        EXPECT_EQ(r.peer_lost, associations == 1) << associations;
        EXPECT_EQ(scp.finish().associations, associations == 1 ? 1 : 2) << associations;
    }
}

// A peer that never answers the release is aborted after a few seconds,
// not waited for a whole read time-out; every file is counted before.
TEST(StoreFake, AnUnansweredReleaseIsAborted) {
    FakeScp scp(ScpScript{.answer_release = false});
    const std::string ct = file("CT_small.dcm");
    const auto r = send(scp.port(), {ct, ct});
    EXPECT_EQ(r.sent, 2u);
    const auto& rec = scp.finish();
    EXPECT_TRUE(rec.released);
    EXPECT_TRUE(rec.aborted);
}

// The peer closes the connection as a file's command arrives (as one whose
// idle time-out ends just then does): the file fails with a text that says
// so, not with the system's words for a write to a closed connection; the
// next file goes on a new association.
TEST(StoreFake, APeerClosingTheConnectionIsNamedAsSuch) {
    test::TempDir dir;
    // Larger than any socket buffer, so that writes are still going on when the close arrives.
    const std::string large = another_instance(dir, file("CT_small.dcm"), "large.dcm",
                                               "d.NumberOfFrames = 640\n"
                                               "d.PixelData = bytes(len(d.PixelData) * 640)");
    FakeScp scp(ScpScript{.close_at_command = 2});
    const std::string ct = file("CT_small.dcm");
    const auto r = send(scp.port(), {ct, large, ct});
    EXPECT_EQ(r.sent, 2u);
    EXPECT_EQ(r.errors, std::vector<std::string>{large + ": Verbindung vom Empfänger geschlossen"});
    EXPECT_EQ(scp.finish().associations, 2);
}

// A reply counts for a file only when it is a C-STORE-RSP to that file's
// Message ID; a refusal is never credited as sent.
TEST(StoreFake, RepliesCountOnlyForTheirOwnMessage) {
    struct Case {
        const char* name;
        Reply first;
        std::vector<std::string> errors;  // file 2 of 3 is refused with A700
        int associations;
    };
    const std::string ct = file("CT_small.dcm");
    const std::string refused = ct + ": C-STORE fehlgeschlagen (Status A700H)";
    const std::string ct_instance = inspect_dicom_file(ct).value().sop_instance;
    const std::vector<Case> cases = {
        {"repeated reply", Reply::twice, {refused}, 1},
        // Not answered in time: the node is not tried again in this batch.
        {"late reply", Reply::late,
         {ct + ": Antwort fehlgeschlagen: failed to receive pdu: read timed out",
          ct + ": Nicht gesendet: keine Antwort von 127.0.0.1:{port}", ct + ": Nicht gesendet: keine Antwort von 127.0.0.1:{port}"},
         1},
        {"reply to a message never sent", Reply::foreign,
         {ct + ": Antwort fehlgeschlagen: response to message 101 while waiting for message 1", refused}, 2},
        {"another command's reply", Reply::not_a_store,
         {ct + ": Antwort fehlgeschlagen: response is no C-STORE-RSP (command field 8030H)", refused}, 2},
        {"a reply naming another instance", Reply::other_instance,
         {ct + ": Antwort fehlgeschlagen: response names SOP Instance 1.2.3.4.5 instead of " + ct_instance, refused}, 1},
    };
    for (const auto& c : cases) {
        FakeScp scp(ScpScript{.answer = [&](int n) {
            if (n == 1) return ScpAnswer{c.first};
            return n == 2 ? ScpAnswer{Reply::status, 0xA700} : ScpAnswer{};
        }});
        const auto r = send(scp.port(), {ct, ct, ct}, "STORE", c.first == Reply::late ? kWaitedOut : kPatient);
        std::vector<std::string> errors = c.errors;
        for (auto& e : errors) {
            if (const auto at = e.find("{port}"); at != std::string::npos) e.replace(at, 6, std::to_string(scp.port()));
        }
        EXPECT_EQ(r.errors, errors) << c.name;
        EXPECT_EQ(r.peer_lost, c.first == Reply::late) << c.name;
        EXPECT_EQ(r.sent, 3 - c.errors.size()) << c.name;
        EXPECT_EQ(scp.finish().associations, c.associations) << c.name;
    }
}

TEST(StoreFake, SilentPeerTimesOutAndIsLost) {
    FakeScp scp(ScpScript{.answer = [](int) { return ScpAnswer{Reply::silence}; }});
    const auto r = send(scp.port(), {file("MR_small.dcm")}, "STORE", kWaitedOut);
    EXPECT_EQ(r.errors, std::vector<std::string>{file("MR_small.dcm") +
                                                 ": Antwort fehlgeschlagen: failed to receive pdu: read timed out"});
    EXPECT_TRUE(r.peer_lost);
}

TEST(StoreNoNetwork, NothingToSendOpensNoAssociation) {
    const std::uint16_t closed = test::free_port();
    EXPECT_EQ(send(closed, {}), (DicomSendResult{0, 0, {}}));
    const auto unreadable = send(closed, {"/no/a.dcm", file("README.txt")});
    EXPECT_EQ(unreadable.failed, 2u);
    EXPECT_EQ(unreadable.errors[1], file("README.txt") + ": not a DICOM file (no DICM marker)");
    const auto failed = dicom_send({{file("CT_small.dcm")}, "X", "127.0.0.1", closed, std::nullopt}, kPatient);
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error(),
              "Verbindung zu 127.0.0.1:" + std::to_string(closed) + " fehlgeschlagen: could not connect to server");
}

}  // namespace
}  // namespace qz::dicom
