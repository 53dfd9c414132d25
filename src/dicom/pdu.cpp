/*
 * Converts DICOM Upper Layer PDUs between the Pdu variant and their bytes: association request,
 * accept and reject, P-DATA, release and abort. Writer appends big-endian fields and
 * length-prefixed items. Reader reads them with bounds checks, and each item yields a child Reader
 * over exactly that item's value. encode dispatches on the variant's alternative and wraps the
 * body in the 6-byte PDU header with with_header. decode takes the PDU type and the body without
 * that header, and picks a decoder by type.
 */
#include "dicom/pdu.hpp"

#include "dicom/uids.hpp"

#include <algorithm>

namespace qz::dicom {
namespace {

// PDU type codes, carried in the first byte of the PDU header.
enum : std::uint8_t {
    kAssociateRq = 0x01,
    kAssociateAc = 0x02,
    kAssociateRj = 0x03,
    kPData = 0x04,
    kReleaseRq = 0x05,
    kReleaseRp = 0x06,
    kAbort = 0x07,
};

// Item type codes used inside the association PDUs.
enum : std::uint8_t {
    kApplicationContextItem = 0x10,
    kContextRqItem = 0x20,
    kContextAcItem = 0x21,
    kAbstractSyntaxItem = 0x30,
    kTransferSyntaxItem = 0x40,
    kUserInfoItem = 0x50,
    kMaxLengthItem = 0x51,
    kImplementationClassItem = 0x52,
    kImplementationVersionItem = 0x55,
};

// Builds a PDU body in out; every multi-byte field is written big-endian.
class Writer {
public:
    void u8(std::uint8_t v) { out.push_back(v); }
    void u16(std::uint16_t v) {
        out.push_back(static_cast<std::uint8_t>(v >> 8));
        out.push_back(static_cast<std::uint8_t>(v));
    }
    void u32(std::uint32_t v) {
        u16(static_cast<std::uint16_t>(v >> 16));
        u16(static_cast<std::uint16_t>(v));
    }
    void bytes(std::string_view s) { out.insert(out.end(), s.begin(), s.end()); }
    void zeros(std::size_t n) { out.insert(out.end(), n, 0); }
    // An AE title: 16 bytes, padded with spaces (longer titles are cut).
    void ae(std::string_view title) {
        // A title is cut to 16 bytes, and a shorter one is padded with spaces: "STORE" becomes 5
        // bytes followed by 11 spaces.
        const auto s = title.substr(0, 16);
        bytes(s);
        out.insert(out.end(), 16 - s.size(), ' ');
    }
    // A sub-item with a 1-byte type, a reserved byte and a 2-byte length.
    void item(std::uint8_t type, std::string_view value) {
        u8(type);
        u8(0);
        // The 16-bit length counts only the value, not the 4-byte item header.
        u16(static_cast<std::uint16_t>(value.size()));
        bytes(value);
    }
    // Starts an item whose length is filled in by `close`.
    std::size_t open(std::uint8_t type) {
        u8(type);
        u8(0);
        // at is the position of the length field, and close later overwrites it.
        const std::size_t at = out.size();
        u16(0);
        return at;
    }
    void close(std::size_t at) {
        // The length counts every byte written after the length field, so nested items must close
        // inside out. Example: opened when out held 10 bytes, at is 12; after 20 value bytes out
        // holds 34, and len is 34 - 12 - 2 = 20.
        const auto len = static_cast<std::uint16_t>(out.size() - at - 2);
        out[at] = static_cast<std::uint8_t>(len >> 8);
        out[at + 1] = static_cast<std::uint8_t>(len);
    }
    std::vector<std::uint8_t> out;
};

// Each primitive read fails without moving when too few bytes are left.
class Reader {
public:
    Reader(const std::uint8_t* data, std::size_t size) : p_(data), end_(data + size) {}
    [[nodiscard]] std::size_t left() const { return static_cast<std::size_t>(end_ - p_); }
    bool u8(std::uint8_t& v) {
        if (left() < 1) return false;
        v = *p_++;
        return true;
    }
    bool u16(std::uint16_t& v) {
        if (left() < 2) return false;
        v = static_cast<std::uint16_t>((p_[0] << 8) | p_[1]);
        p_ += 2;
        return true;
    }
    bool u32(std::uint32_t& v) {
        if (left() < 4) return false;
        v = (static_cast<std::uint32_t>(p_[0]) << 24) | (static_cast<std::uint32_t>(p_[1]) << 16) |
            (static_cast<std::uint32_t>(p_[2]) << 8) | p_[3];
        p_ += 4;
        return true;
    }
    bool skip(std::size_t n) {
        if (left() < n) return false;
        p_ += n;
        return true;
    }
    bool text(std::size_t n, std::string& s) {
        if (left() < n) return false;
        s.assign(reinterpret_cast<const char*>(p_), n);
        p_ += n;
        return true;
    }
    // A sub-item: its type and a reader over its value.
    bool item(std::uint8_t& type, Reader& value) {
        std::uint8_t reserved = 0;
        std::uint16_t len = 0;
        // An item whose length exceeds what is left fails. Otherwise the child reader covers
        // exactly len bytes and the outer reader moves past them.
        if (!u8(type) || !u8(reserved) || !u16(len) || left() < len) return false;
        value = Reader(p_, len);
        p_ += len;
        return true;
    }

private:
    const std::uint8_t* p_;
    const std::uint8_t* end_;
};

// UIDs may be padded with NUL or blank to an even length.
std::string trim_uid(std::string s) {
    while (!s.empty() && (s.back() == '\0' || s.back() == ' ')) s.pop_back();
    return s;
}

// The header is the type, one reserved byte and the body's length as 32 bits.
std::vector<std::uint8_t> with_header(std::uint8_t type, const std::vector<std::uint8_t>& body) {
    Writer w;
    w.u8(type);
    w.u8(0);
    w.u32(static_cast<std::uint32_t>(body.size()));
    w.out.insert(w.out.end(), body.begin(), body.end());
    return std::move(w.out);
}

// The fixed fields are protocol version, 2 reserved bytes, called and calling AE titles and 32
// reserved bytes. Then come the application context, one item per presentation context and the
// user information.
std::vector<std::uint8_t> encode_rq(const AssociateRq& rq) {
    Writer w;
    w.u16(rq.protocol_version);
    w.zeros(2);
    w.ae(rq.called_ae);
    w.ae(rq.calling_ae);
    w.zeros(32);
    w.item(kApplicationContextItem, rq.application_context);
    for (const auto& pc : rq.contexts) {
        const auto at = w.open(kContextRqItem);
        w.u8(pc.id);
        // Three reserved bytes follow the context id.
        w.zeros(3);
        w.item(kAbstractSyntaxItem, pc.abstract_syntax);
        for (const auto& ts : pc.transfer_syntaxes) w.item(kTransferSyntaxItem, ts);
        w.close(at);
    }
    const auto user = w.open(kUserInfoItem);
    // The maximum length item is written by hand because its value is a binary 32-bit number,
    // which item() cannot take.
    w.u8(kMaxLengthItem);
    w.u8(0);
    w.u16(4);
    w.u32(rq.max_length);
    w.item(kImplementationClassItem, rq.implementation_class_uid);
    w.item(kImplementationVersionItem, rq.implementation_version);
    w.close(user);
    return with_header(kAssociateRq, w.out);
}

std::vector<std::uint8_t> encode_ac(const AssociateAc& ac) {
    Writer w;
    w.u16(ac.protocol_version);
    // The two reserved bytes, both AE title fields and the 32 reserved bytes are all left zero.
    // The application context is always kApplicationContext.
    w.zeros(2 + 16 + 16 + 32);
    w.item(kApplicationContextItem, kApplicationContext);
    for (const auto& pc : ac.contexts) {
        const auto at = w.open(kContextAcItem);
        w.u8(pc.id);
        w.u8(0);
        w.u8(pc.result);
        w.u8(0);
        w.item(kTransferSyntaxItem, pc.transfer_syntax);
        w.close(at);
    }
    const auto user = w.open(kUserInfoItem);
    // Without a maximum length, the user information item is still written, with no sub-items.
    if (ac.max_length) {
        w.u8(kMaxLengthItem);
        w.u8(0);
        w.u16(4);
        w.u32(*ac.max_length);
    }
    w.close(user);
    return with_header(kAssociateAc, w.out);
}

std::expected<Pdu, std::string> decode_rq(Reader r) {
    AssociateRq rq;
    if (!r.u16(rq.protocol_version) || !r.skip(2) || !r.text(16, rq.called_ae) || !r.text(16, rq.calling_ae) ||
        !r.skip(32)) {
        return std::unexpected(std::string("A-ASSOCIATE-RQ too short"));
    }
    // Items of any other type are consumed whole by r.item and ignored.
    while (r.left() > 0) {
        std::uint8_t type = 0;
        Reader v(nullptr, 0);
        if (!r.item(type, v)) return std::unexpected(std::string("A-ASSOCIATE-RQ item runs past its end"));
        if (type == kApplicationContextItem) {
            // The application context is stored untrimmed; the syntax UIDs below are trimmed.
            v.text(v.left(), rq.application_context);
        } else if (type == kContextRqItem) {
            PresentationContextRq pc{};
            // The context item starts with its id and three reserved bytes.
            if (!v.u8(pc.id) || !v.skip(3)) return std::unexpected(std::string("bad presentation context item"));
            while (v.left() > 0) {
                std::uint8_t sub = 0;
                Reader sv(nullptr, 0);
                if (!v.item(sub, sv)) return std::unexpected(std::string("bad presentation context item"));
                std::string uid;
                sv.text(sv.left(), uid);
                // When several abstract syntax sub-items come, the last one wins; every transfer
                // syntax is kept, in order.
                if (sub == kAbstractSyntaxItem) pc.abstract_syntax = trim_uid(uid);
                if (sub == kTransferSyntaxItem) pc.transfer_syntaxes.push_back(trim_uid(uid));
            }
            rq.contexts.push_back(std::move(pc));
        } else if (type == kUserInfoItem) {
            while (v.left() > 0) {
                std::uint8_t sub = 0;
                Reader sv(nullptr, 0);
                if (!v.item(sub, sv)) return std::unexpected(std::string("bad user information item"));
                // A maximum length sub-item shorter than 4 bytes leaves rq.max_length as it was.
                if (sub == kMaxLengthItem) sv.u32(rq.max_length);
                if (sub == kImplementationClassItem) sv.text(sv.left(), rq.implementation_class_uid);
                if (sub == kImplementationVersionItem) sv.text(sv.left(), rq.implementation_version);
            }
        }
    }
    return rq;
}

std::expected<Pdu, std::string> decode_ac(Reader r) {
    AssociateAc ac;
    if (!r.u16(ac.protocol_version) || !r.skip(2 + 16 + 16 + 32)) {
        return std::unexpected(std::string("A-ASSOCIATE-AC too short"));
    }
    while (r.left() > 0) {
        std::uint8_t type = 0;
        Reader v(nullptr, 0);
        if (!r.item(type, v)) return std::unexpected(std::string("A-ASSOCIATE-AC item runs past its end"));
        // Only context and user information items are read; the application context and unknown
        // items are passed over.
        if (type == kContextAcItem) {
            PresentationContextAc pc{};
            // The layout is id, reserved byte, result, reserved byte.
            if (!v.u8(pc.id) || !v.skip(1) || !v.u8(pc.result) || !v.skip(1)) {
                return std::unexpected(std::string("bad presentation context item"));
            }
            while (v.left() > 0) {
                std::uint8_t sub = 0;
                Reader sv(nullptr, 0);
                if (!v.item(sub, sv)) return std::unexpected(std::string("bad presentation context item"));
                if (sub == kTransferSyntaxItem) {
                    sv.text(sv.left(), pc.transfer_syntax);
                    pc.transfer_syntax = trim_uid(pc.transfer_syntax);
                }
            }
            ac.contexts.push_back(std::move(pc));
        } else if (type == kUserInfoItem) {
            while (v.left() > 0) {
                std::uint8_t sub = 0;
                Reader sv(nullptr, 0);
                if (!v.item(sub, sv)) return std::unexpected(std::string("bad user information item"));
                std::uint32_t max = 0;
                // max_length is set only when the sub-item is present with 4 bytes.
                if (sub == kMaxLengthItem && sv.u32(max)) ac.max_length = max;
            }
        }
    }
    return ac;
}

// Each PDV has a 4-byte length that counts the context id and control bytes plus the data. For
// example, a length of 10 means 8 data bytes. A length below 2 cannot hold those two bytes and is
// refused.
std::expected<Pdu, std::string> decode_pdata(Reader r) {
    PDataTf p;
    while (r.left() > 0) {
        std::uint32_t len = 0;
        Pdv pdv{};
        // r.left() is checked against len before the two bytes are read, so the len - 2 data bytes
        // always fit.
        if (!r.u32(len) || len < 2 || r.left() < len || !r.u8(pdv.context_id) || !r.u8(pdv.control)) {
            return std::unexpected(std::string("bad PDV item"));
        }
        std::string data;
        r.text(len - 2, data);
        pdv.data.assign(data.begin(), data.end());
        p.pdvs.push_back(std::move(pdv));
    }
    return p;
}

}  // namespace

std::vector<std::uint8_t> encode(const Pdu& pdu) {
    return std::visit(
        [](const auto& p) -> std::vector<std::uint8_t> {
            using T = std::decay_t<decltype(p)>;
            if constexpr (std::is_same_v<T, AssociateRq>) {
                return encode_rq(p);
            } else if constexpr (std::is_same_v<T, AssociateAc>) {
                return encode_ac(p);
            } else if constexpr (std::is_same_v<T, AssociateRj>) {
                // The reject body is a reserved byte, then result, source and reason.
                return with_header(kAssociateRj, {0, p.result, p.source, p.reason});
            } else if constexpr (std::is_same_v<T, PDataTf>) {
                Writer w;
                for (const auto& pdv : p.pdvs) {
                    // The + 2 counts the context id and control bytes that precede the data.
                    w.u32(static_cast<std::uint32_t>(pdv.data.size() + 2));
                    w.u8(pdv.context_id);
                    w.u8(pdv.control);
                    w.out.insert(w.out.end(), pdv.data.begin(), pdv.data.end());
                }
                return with_header(kPData, w.out);
            } else if constexpr (std::is_same_v<T, ReleaseRq>) {
                // Both release PDUs carry 4 reserved bytes.
                return with_header(kReleaseRq, {0, 0, 0, 0});
            } else if constexpr (std::is_same_v<T, ReleaseRp>) {
                return with_header(kReleaseRp, {0, 0, 0, 0});
            } else {
                // The last branch serves any remaining alternative and writes two reserved bytes,
                // then source and reason.
                return with_header(kAbort, {0, 0, p.source, p.reason});
            }
        },
        pdu);
}

std::expected<Pdu, std::string> decode(std::uint8_t type, const std::vector<std::uint8_t>& body) {
    Reader r(body.data(), body.size());
    switch (type) {
        case kAssociateRq: return decode_rq(r);
        case kAssociateAc: return decode_ac(r);
        case kAssociateRj:
            if (body.size() < 4) return std::unexpected(std::string("A-ASSOCIATE-RJ too short"));
            // Byte 0 is reserved; the other three are result, source and reason.
            return AssociateRj{body[1], body[2], body[3]};
        case kPData: return decode_pdata(r);
        // Release bodies are not checked.
        case kReleaseRq: return ReleaseRq{};
        case kReleaseRp: return ReleaseRp{};
        case kAbort:
            if (body.size() < 4) return std::unexpected(std::string("A-ABORT too short"));
            return Abort{body[2], body[3]};
        // The type is written as two hex digits, so 0x09 gives "unknown PDU type 0x09".
        default: return std::unexpected("unknown PDU type 0x" + std::string(1, "0123456789abcdef"[type >> 4]) +
                                        std::string(1, "0123456789abcdef"[type & 15]));
    }
}

// A one-line name for each PDU, with the reject and abort codes and the number of PDVs.
std::string describe(const Pdu& pdu) {
    return std::visit(
        [](const auto& p) -> std::string {
            using T = std::decay_t<decltype(p)>;
            if constexpr (std::is_same_v<T, AssociateRq>) {
                return "A-ASSOCIATE-RQ";
            } else if constexpr (std::is_same_v<T, AssociateAc>) {
                return "A-ASSOCIATE-AC";
            } else if constexpr (std::is_same_v<T, AssociateRj>) {
                return "A-ASSOCIATE-RJ (result " + std::to_string(p.result) + ", source " + std::to_string(p.source) +
                       ", reason " + std::to_string(p.reason) + ")";
            } else if constexpr (std::is_same_v<T, PDataTf>) {
                return "P-DATA-TF (" + std::to_string(p.pdvs.size()) + " PDV)";
            } else if constexpr (std::is_same_v<T, ReleaseRq>) {
                return "A-RELEASE-RQ";
            } else if constexpr (std::is_same_v<T, ReleaseRp>) {
                return "A-RELEASE-RP";
            } else {
                return "A-ABORT (source " + std::to_string(p.source) + ", reason " + std::to_string(p.reason) + ")";
            }
        },
        pdu);
}

}  // namespace qz::dicom
