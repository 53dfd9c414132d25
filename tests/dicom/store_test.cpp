#include "dicom/storage_sender.hpp"
#include "support/dicom_peers.hpp"
#include "support/fake_scp.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <set>

namespace qz::dicom {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test::FakeScp;
using test::Reply;
using test::ScpAnswer;
using test::ScpScript;

constexpr Timeouts kShort{1s, 2s, 2s};
const fs::path kFiles = "/usr/lib/python3/dist-packages/pydicom/data/test_files";

std::string file(const std::string& name) { return (kFiles / name).string(); }

DicomSendResult send(std::uint16_t port, std::vector<std::string> files, std::string aet = "STORE") {
    const std::size_t count = files.size();
    auto r = dicom_send({std::move(files), std::move(aet), "127.0.0.1", port, "QZTEST"}, kShort);
    EXPECT_TRUE(r) << r.error();
    if (!r) return {};
    EXPECT_EQ(r->sent + r->failed, count);
    EXPECT_EQ(r->failed, r->errors.size());
    return *r;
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
    const auto r = send(scp.port(), {file("CT_small.dcm"), file("MR_small_bigendian.dcm"), file("waveform_ecg.dcm"),
                                     file("MR_small_RLE.dcm"), file("MR_small_jpeg_ls_lossless.dcm"),
                                     file("JPGExtended.dcm"), file("image_dfl.dcm"), file("JPEG2000.dcm")});
    EXPECT_EQ(r.sent, 7u);
    ASSERT_EQ(r.errors.size(), 1u);
    EXPECT_EQ(r.errors[0], file("JPEG2000.dcm") +
                               ": cannot convert from 1.2.840.10008.1.2.4.91 to 1.2.840.10008.1.2.1: "
                               "Pixel representation cannot be changed");
    EXPECT_GE(scp.received().size(), 5u);  // MR variants share one SOP Instance UID
}

TEST(StoreReal, StorescpAcceptingAllGetsTheFilesAsStored) {
    test::StoreScp scp({"+xa"});
    const auto r = send(scp.port(), {file("JPEG2000.dcm"), file("MR_small_RLE.dcm")});
    EXPECT_EQ(r.sent, 2u) << (r.errors.empty() ? "" : r.errors[0]);
}

TEST(StoreReal, ImplicitOnlyPeerGetsExplicitFilesReEncoded) {
    test::StoreScp scp({"+xi"});
    const auto r = send(scp.port(), {file("CT_small.dcm"), file("MR_small.dcm")});
    EXPECT_EQ(r.sent, 2u) << (r.errors.empty() ? "" : r.errors[0]);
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

TEST(StoreFake, ContextsPerSopClassInFirstSeenOrder) {
    FakeScp scp(ScpScript{});
    const auto r = send(scp.port(), {file("JPGExtended.dcm"), file("CT_small.dcm"), file("MR_small.dcm"),
                                     file("SC_rgb_rle.dcm"), file("CT_small.dcm")});
    // The RLE file shares the JPEG file's context, accepted with lossy JPEG.
    EXPECT_EQ(r.sent, 4u);
    EXPECT_EQ(r.errors, std::vector<std::string>{file("SC_rgb_rle.dcm") +
                                                 ": cannot convert from 1.2.840.10008.1.2.5 to 1.2.840.10008.1.2.4.51: "
                                                 "lossy compression is never applied"});
    const auto& rq = scp.finish().request;
    ASSERT_EQ(rq.contexts.size(), 3u);
    EXPECT_EQ(rq.contexts[0].id, 1);
    EXPECT_EQ(rq.contexts[0].abstract_syntax, "1.2.840.10008.5.1.4.1.1.7");
    EXPECT_EQ(rq.contexts[0].transfer_syntaxes,
              (std::vector<std::string>{"1.2.840.10008.1.2.4.51", "1.2.840.10008.1.2.1", "1.2.840.10008.1.2"}));
    EXPECT_EQ(rq.contexts[1].id, 3);
    EXPECT_EQ(rq.contexts[1].abstract_syntax, "1.2.840.10008.5.1.4.1.1.2");
    EXPECT_EQ(rq.contexts[2].id, 5);
    EXPECT_EQ(rq.calling_ae, "QZTEST          ");
    EXPECT_TRUE(scp.finish().released);
}

TEST(StoreFake, UncompressedFileIsCompressedLosslesslyForACompressedContext) {
    // The RLE file comes first, so the MR context is accepted with RLE.
    FakeScp scp(ScpScript{});
    const auto r = send(scp.port(), {file("MR_small_RLE.dcm"), file("MR_small.dcm")});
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

TEST(StoreFake, AbortAfterTheSecondOfFiveFiles) {
    FakeScp scp(ScpScript{.answer = [](int n) { return n == 3 ? ScpAnswer{Reply::abort} : ScpAnswer{}; }});
    const std::string ct = file("CT_small.dcm");
    const auto r = send(scp.port(), {ct, ct, ct, ct, ct});
    EXPECT_EQ(r.sent, 2u);
    EXPECT_EQ(r.failed, 3u);
    ASSERT_EQ(r.errors.size(), 3u);
    EXPECT_EQ(r.errors[0], ct + ": Unerwartete Antwort");
    for (std::size_t i = 1; i < 3; ++i) {
        EXPECT_TRUE(r.errors[i].starts_with(ct + ": Senden fehlgeschlagen: ") ||
                    r.errors[i].starts_with(ct + ": Datenstrom fehlgeschlagen: ") ||
                    r.errors[i].starts_with(ct + ": Antwort fehlgeschlagen: "))
            << r.errors[i];
    }
}

TEST(StoreFake, SilentPeerTimesOutPerFile) {
    FakeScp scp(ScpScript{.answer = [](int) { return ScpAnswer{Reply::silence}; }});
    const auto r = send(scp.port(), {file("MR_small.dcm")});
    EXPECT_EQ(r.errors, std::vector<std::string>{file("MR_small.dcm") +
                                                 ": Antwort fehlgeschlagen: failed to receive pdu: read timed out"});
}

TEST(StoreNoNetwork, NothingToSendOpensNoAssociation) {
    const std::uint16_t closed = test::free_port();
    EXPECT_EQ(send(closed, {}), (DicomSendResult{0, 0, {}}));
    const auto unreadable = send(closed, {"/no/a.dcm", file("README.txt")});
    EXPECT_EQ(unreadable.failed, 2u);
    EXPECT_EQ(unreadable.errors[1], file("README.txt") + ": not a DICOM file (no DICM marker)");
    const auto failed = dicom_send({{file("CT_small.dcm")}, "X", "127.0.0.1", closed, std::nullopt}, kShort);
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error(),
              "Verbindung zu 127.0.0.1:" + std::to_string(closed) + " fehlgeschlagen: could not connect to server");
}

}  // namespace
}  // namespace qz::dicom
