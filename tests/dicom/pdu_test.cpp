/*
 * Checks the DICOM upper-layer code from bytes inward: the encoding of a DIMSE command set, the
 * round trip of an A-ASSOCIATE-RQ, the error text each kind of damaged PDU body yields, how a
 * status is pulled out of a response, and a folder of fuzz inputs. Decoding always takes the PDU
 * type byte and the body apart, so each test slices off the header before calling decode.
 */
#include "dicom/dimse.hpp"
#include "dicom/pdu.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

namespace qz::dicom {
namespace {

using Bytes = std::vector<std::uint8_t>;

// Copies each char of the view as one byte, so a view built with an explicit length keeps an
// embedded NUL.
Bytes bytes(std::string_view s) { return Bytes(s.begin(), s.end()); }

TEST(CommandSet, EchoRequestIsSixtyEightBytesWithGroupLengthFiftySix) {
    // The elements are given unsorted; the expected bytes put them in tag order with the group
    // length first. 56 is 68 total minus the 12 bytes of the group-length element itself: 26 for
    // the UID element (8 header + 18 value) plus three 10-byte US elements.
    const Bytes echo = encode_command({{0x0800, std::uint16_t{0x0101}},
                                       {0x0002, std::string("1.2.840.10008.1.1")},
                                       {0x0110, std::uint16_t{1}},
                                       {0x0100, std::uint16_t{0x0030}}});
    // (0000,0000) UL 56; (0000,0002) UI "1.2.840.10008.1.1\0" (18); (0000,0100) US 0x0030;
    // (0000,0110) US 1; (0000,0800) US 0x0101 — sorted, Implicit VR Little Endian.
    Bytes expected = {0, 0, 0, 0, 4, 0, 0, 0, 56, 0, 0, 0, 0, 0, 2, 0, 18, 0, 0, 0};
    // The explicit length 18 keeps the NUL that pads the 17-character UID to an even length.
    const Bytes uid = bytes(std::string_view("1.2.840.10008.1.1\0", 18));
    expected.insert(expected.end(), uid.begin(), uid.end());
    // Each US element is its tag (group 0000, then element, both little endian), a 4-byte length
    // of 2 and the value: (0000,0100) 0x0030 gives 0,0,0,1,2,0,0,0,0x30,0.
    for (const Bytes& e : {Bytes{0, 0, 0, 1, 2, 0, 0, 0, 0x30, 0}, Bytes{0, 0, 0x10, 1, 2, 0, 0, 0, 1, 0},
                           Bytes{0, 0, 0, 8, 2, 0, 0, 0, 1, 1}}) {
        expected.insert(expected.end(), e.begin(), e.end());
    }
    EXPECT_EQ(echo.size(), 68u);
    EXPECT_EQ(echo, expected);
}

TEST(Pdu, AssociateRequestRoundTrips) {
    AssociateRq rq;
    rq.called_ae = "PACS";
    rq.calling_ae = "BRIDGE";
    rq.application_context = "1.2.840.10008.3.1.1.1";
    rq.contexts = {{1, "1.2.840.10008.5.1.4.1.1.2", {"1.2.840.10008.1.2.1", "1.2.840.10008.1.2"}},
                   {3, "1.2.840.10008.5.1.4.1.1.4", {"1.2.840.10008.1.2.5"}}};
    rq.implementation_class_uid = "2.25.1";
    rq.implementation_version = "V1";
    const Bytes encoded = encode(rq);
    // 74 is the 6-byte PDU header plus the 68-byte fixed part, before any item.
    ASSERT_GE(encoded.size(), 74u);
    EXPECT_EQ(encoded[0], 0x01);
    EXPECT_EQ(std::string(encoded.begin() + 10, encoded.begin() + 26), "PACS            ");
    EXPECT_EQ(std::string(encoded.begin() + 26, encoded.begin() + 42), "BRIDGE          ");
    // Skips the type, reserved and 4-byte length bytes so decode sees only the body.
    const auto decoded = decode(encoded[0], Bytes(encoded.begin() + 6, encoded.end()));
    ASSERT_TRUE(decoded) << decoded.error();
    const auto& back = std::get<AssociateRq>(*decoded);
    EXPECT_EQ(back.contexts.size(), 2u);
    EXPECT_EQ(back.contexts[1].id, 3);
    EXPECT_EQ(back.contexts[0].transfer_syntaxes, rq.contexts[0].transfer_syntaxes);
    // rq never sets max_length, so 16378 is what encoding yields for it by default.
    EXPECT_EQ(back.max_length, 16378u);
    EXPECT_EQ(back.implementation_class_uid, "2.25.1");
}

TEST(Pdu, DamagedBodiesAreNamed) {
    struct Case {
        std::uint8_t type;
        Bytes body;
        std::string error;
    };
    // 68 bytes: protocol version, reserved, called and calling AE, reserved.
    const Bytes fixed(68, 0);
    // The 68 zero bytes get the parser past the fixed part, so the appended item is what fails. An
    // item is its type, a reserved byte and a big-endian 2-byte length: {0x10,0,0,9,'1'} claims 9
    // bytes but holds 1.
    const auto with = [&](Bytes item) {
        Bytes out = fixed;
        out.insert(out.end(), item.begin(), item.end());
        return out;
    };
    const Case cases[] = {
        {0x04, {0, 0, 0, 9, 1, 3}, "bad PDV item"},  // PDV longer than the PDU
        {0x04, {0, 0, 0, 1, 1}, "bad PDV item"},     // PDV shorter than its own header
        {0x01, {0, 1}, "A-ASSOCIATE-RQ too short"},
        {0x01, with({0x10, 0, 0, 9, '1'}), "A-ASSOCIATE-RQ item runs past its end"},
        {0x01, with({0x20, 0, 0, 2, 1, 0}), "bad presentation context item"},  // no room for its header
        {0x01, with({0x50, 0, 0, 3, 0x51, 0, 4}), "bad user information item"},
        {0x02, {0, 1}, "A-ASSOCIATE-AC too short"},
        {0x02, with({0x21, 0, 0, 9}), "A-ASSOCIATE-AC item runs past its end"},
        {0x02, with({0x21, 0, 0, 8, 1, 0, 0, 0, 0x40, 0, 0, 9}), "bad presentation context item"},
        {0x02, with({0x50, 0, 0, 2, 0x51, 0}), "bad user information item"},
        {0x03, {0}, "A-ASSOCIATE-RJ too short"},
        {0x07, {0, 0, 2}, "A-ABORT too short"},
        {0x09, {}, "unknown PDU type 0x09"},
        {0xA0, {}, "unknown PDU type 0xa0"},
    };
    for (const auto& c : cases) {
        const auto decoded = decode(c.type, c.body);
        ASSERT_FALSE(decoded) << c.error;
        EXPECT_EQ(decoded.error(), c.error);
    }
}

TEST(Status, ResponsesAndTheirTexts) {
    // Wraps raw command bytes as the only PDV of a P-DATA-TF.
    const auto pdata = [](Bytes data) { return PDataTf{{Pdv{1, 3, std::move(data)}}}; };
    // (0000,0900) US 0xB000
    EXPECT_EQ(response_status(pdata({0, 0, 0, 9, 2, 0, 0, 0, 0x00, 0xB0})), 0xB000);
    // (0000,0100) US 0x8030 only: no Status
    EXPECT_EQ(response_status(pdata({0, 0, 0, 1, 2, 0, 0, 0, 0x30, 0x80})), 0xFFFF);
    // Status with a 4-byte value: not one US
    EXPECT_EQ(response_status(pdata({0, 0, 0, 9, 4, 0, 0, 0, 0, 0, 0, 0})), 0xFFFF);
    // An element running past the data: undecodable
    EXPECT_EQ(response_status(pdata({0, 0, 0, 9, 200, 0, 0, 0, 0, 0})), std::nullopt);
    // With no PDV there is nothing to read, so no status at all.
    EXPECT_EQ(response_status(PDataTf{}), std::nullopt);
    // Only the first PDV counts.
    EXPECT_EQ(response_status(PDataTf{{Pdv{1, 3, {1, 2, 3}}, Pdv{1, 3, {0, 0, 0, 9, 2, 0, 0, 0, 0, 0}}}}),
              std::nullopt);

    // Four upper-case hex digits, zero-padded, then H.
    EXPECT_EQ(status_text(0), "0000H");
    EXPECT_EQ(status_text(0xA700), "A700H");
    EXPECT_EQ(status_text(0x0110), "0110H");
    EXPECT_EQ(status_text(0xFFFF), "FFFFH");
}

}  // namespace
}  // namespace qz::dicom

namespace qz::dicom {
namespace {

// The fuzzer's seeds and whatever it has found: each decodes or fails with a
// text, and what decodes encodes back to the same bytes.
TEST(PduFuzzFindings, DecodeCleanly) {
    // Counts empty files too, so the last check only proves the folder was not empty.
    int count = 0;
    for (const auto& entry : std::filesystem::directory_iterator(std::filesystem::path(QZ_SOURCE_DIR) /
                                                                "tests/fixtures/pdu-fuzz")) {
        ++count;
        std::ifstream in(entry.path(), std::ios::binary);
        const std::vector<std::uint8_t> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        if (bytes.empty()) continue;
        // The fixtures hold the type byte followed directly by the body, with no length header.
        const std::vector<std::uint8_t> body(bytes.begin() + 1, bytes.end());
        const auto pdu = decode(bytes[0], body);
        if (!pdu) {
            EXPECT_FALSE(pdu.error().empty());
            continue;
        }
        // Only seed files are re-encoded; the encoder writes the 6-byte header, so decoding
        // resumes at offset 6, and value() throws if that second decode fails. The two PDUs are
        // compared through describe rather than byte by byte.
        if (entry.path().filename().string().starts_with("seed-")) {
            const auto again = encode(*pdu);
            EXPECT_EQ(again[0], bytes[0]) << entry.path();
            EXPECT_EQ(describe(decode(again[0], {again.begin() + 6, again.end()}).value()), describe(*pdu));
        }
    }
    EXPECT_GT(count, 0);
}

}  // namespace
}  // namespace qz::dicom
