#include "dicom/storage_sender.hpp"

#include "dicom/dcmtk_setup.hpp"
#include "dicom/dicom_file.hpp"
#include "dicom/dimse.hpp"
#include "dicom/file_checks.hpp"
#include "dicom/jpeg2000.hpp"
#include "dicom/uids.hpp"

#include "common/progress_pace.hpp"

#include <dcmtk/dcmdata/dccodec.h>
#include <dcmtk/dcmdata/dcfilefo.h>
#include <dcmtk/dcmdata/dcostrmb.h>
#include <dcmtk/dcmdata/dcxfer.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <functional>
#include <new>
#include <optional>
#include <unordered_map>

namespace qz::dicom {
namespace {

// Presentation context IDs are odd 8-bit numbers: at most 128 per association.
constexpr std::size_t kMaxContexts = 128;
// Associations lost one after another (abort, reset, a reply that cannot be
// trusted) with no file stored between them, before the batch gives up on
// the node. A file the peer will not take costs that file alone and the next
// one goes on a new association, so several bad files in a row do not cost
// the good ones after them; a node that breaks every association is still
// not tried for ever. A time-out is no such loss: a node that has not
// answered for a whole time-out is not tried again in this batch, since each
// try would hold the batch as long again.
constexpr int kLossBudget = 8;
// Replies to earlier messages (a peer repeating itself) skipped while waiting
// for the reply to the current one.
constexpr int kStaleRepliesSkipped = 16;
// A response command set is a few hundred bytes; one that grows past this
// over several PDUs is not one.
constexpr std::size_t kMaxResponseBytes = 64 * 1024;
constexpr int kMaxResponsePdus = 64;
// A conversion that took this long may have outlasted a node's idle limit
// (30 s at some): the file goes on a new association rather than risk the
// old one.
constexpr auto kIdleRisk = std::chrono::seconds(5);

struct PreparedFile {
    std::string path;
    FileFacts facts;
};

// The contexts one file needs: its own syntax (so it can go out as stored)
// and the uncompressed pair (so a peer that takes only those still gets it).
std::vector<ProposedContext> contexts_for(const FileFacts& f) {
    std::vector<ProposedContext> contexts;
    if (f.transfer_syntax != kExplicitVrLittleEndian) contexts.push_back({f.sop_class, {f.transfer_syntax}});
    contexts.push_back({f.sop_class, {kExplicitVrLittleEndian, kImplicitVrLittleEndian}});
    return contexts;
}

bool same_context(const ProposedContext& a, const ProposedContext& b) {
    return a.abstract_syntax == b.abstract_syntax && a.transfer_syntaxes == b.transfer_syntaxes;
}

// Consecutive runs of files whose contexts fit one association.
struct Group {
    std::size_t begin, end;
    std::vector<ProposedContext> contexts;
};

std::vector<Group> plan_groups(const std::vector<PreparedFile>& files) {
    std::vector<Group> groups;
    for (std::size_t i = 0; i < files.size(); ++i) {
        std::vector<ProposedContext> needed;
        for (auto& c : contexts_for(files[i].facts)) {
            const bool known = !groups.empty() && std::any_of(groups.back().contexts.begin(),
                                                              groups.back().contexts.end(),
                                                              [&](const auto& k) { return same_context(k, c); });
            if (!known) needed.push_back(std::move(c));
        }
        if (groups.empty() || groups.back().contexts.size() + needed.size() > kMaxContexts) {
            groups.push_back({i, i, {}});
        }
        auto& group = groups.back();
        for (auto& c : needed) group.contexts.push_back(std::move(c));
        group.end = i + 1;
    }
    return groups;
}

// The accepted context a file goes out on: its own syntax first (sent as
// stored), then an uncompressed one, then any other of its SOP Class.
const AcceptedContext* choose_context(const std::vector<AcceptedContext>& accepted, const FileFacts& f) {
    const AcceptedContext* uncompressed = nullptr;
    const AcceptedContext* other = nullptr;
    for (const auto& c : accepted) {
        if (c.abstract_syntax != f.sop_class) continue;
        if (c.transfer_syntax == f.transfer_syntax) return &c;
        if (c.transfer_syntax == kExplicitVrLittleEndian || c.transfer_syntax == kImplicitVrLittleEndian) {
            if (!uncompressed) uncompressed = &c;
        } else if (!other) {
            other = &c;
        }
    }
    return uncompressed ? uncompressed : other;
}

// The data set converted to another syntax, in memory: by decompressing, or
// by lossless compression, never by lossy compression.
std::expected<std::string, std::string> convert_data_set(const PreparedFile& f, const std::string& target_uid) {
    const DcmXfer target(target_uid.c_str());
    const DcmXfer source(f.facts.transfer_syntax.c_str());
    // In its own syntax the data set is only written anew, nothing is coded.
    const bool same = target_uid == f.facts.transfer_syntax;
    const std::string conversion = "cannot convert from " + f.facts.transfer_syntax + " to " + target_uid;
    if (target.getXfer() == EXS_Unknown) return std::unexpected(conversion + ": no encoder for the target syntax");
    if (!same && target.isEncapsulated() && target.isLossy()) {
        return std::unexpected(conversion + ": lossy compression is never applied");
    }
    auto file = load_dicom_file(f.path, f.facts);
    if (!file) return std::unexpected(file.error());
    DcmDataset* data = (*file)->getDataset();
    // Decoders reserve the whole decoded image first: the size its header
    // claims is checked against its compressed bytes before they run.
    if (!same && source.isEncapsulated()) {
        if (auto plausible = check_decoded_size(*data); !plausible) {
            return std::unexpected(conversion + ": " + plausible.error());
        }
    }
    if (same) {
        // nothing to decode
    } else if (is_jpeg2000(f.facts.transfer_syntax)) {
        if (auto decoded = decode_jpeg2000(*data); !decoded) return std::unexpected(conversion + ": " + decoded.error());
    } else if (source.isEncapsulated() && !DcmCodecList::canChangeCoding(source.getXfer(), EXS_LittleEndianExplicit)) {
        return std::unexpected(conversion + ": no decoder for " + source.getXferName());
    }
    const OFCondition converted = same ? EC_Normal : data->chooseRepresentation(target.getXfer(), nullptr);
    if (converted.bad() || !data->canWriteXfer(target.getXfer())) {
        return std::unexpected(conversion + ": " + (converted.bad() ? converted.text() : "no codec available"));
    }
    std::string out;
    std::vector<Uint8> chunk(1 << 16);
    DcmOutputBufferStream stream(chunk.data(), static_cast<offile_off_t>(chunk.size()));
    data->transferInit();
    OFCondition status = EC_Normal;
    for (;;) {
        status = data->write(stream, target.getXfer(), EET_ExplicitLength, nullptr);
        void* piece = nullptr;
        offile_off_t length = 0;
        stream.flushBuffer(piece, length);
        out.append(static_cast<const char*>(piece), static_cast<std::size_t>(length));
        if (status != EC_StreamNotifyClient) break;
    }
    data->transferEnd();
    if (status.bad()) return std::unexpected(std::string(status.text()));
    return out;
}

class MemoryDataSet final : public DataSource {
public:
    explicit MemoryDataSet(std::string bytes) : bytes_(std::move(bytes)) {}
    std::uint64_t size() const override { return bytes_.size(); }
    std::expected<void, std::string> read(std::span<std::uint8_t> out) override {
        std::memcpy(out.data(), bytes_.data() + offset_, out.size());
        offset_ += out.size();
        return {};
    }
    std::span<const std::uint8_t> held() const override {
        return {reinterpret_cast<const std::uint8_t*>(bytes_.data()), bytes_.size()};
    }

private:
    std::string bytes_;
    std::size_t offset_ = 0;
};

// A data set source that tells how much of it has been read (and so sent).
class CountedDataSet final : public DataSource {
public:
    CountedDataSet(DataSource& inner, std::function<void(std::size_t)> on_read)
        : inner_(inner), on_read_(std::move(on_read)) {}
    std::uint64_t size() const override { return inner_.size(); }
    std::expected<void, std::string> read(std::span<std::uint8_t> out) override {
        auto got = inner_.read(out);
        if (got) on_read_(out.size());
        return got;
    }
    std::span<const std::uint8_t> held() const override { return inner_.held(); }
    void sent(std::uint64_t n) override { on_read_(static_cast<std::size_t>(n)); }

private:
    DataSource& inner_;
    std::function<void(std::size_t)> on_read_;
};

// One batch: the associations it opens, the Message IDs, the counts.
class Batch {
public:
    Batch(const DicomSendRequest& request, Timeouts timeouts, const common::Job& job)
        : request_(request), timeouts_(timeouts), job_(job),
          address_(request.host + ":" + std::to_string(request.port)) {}

    std::expected<DicomSendResult, std::string> run() {
        std::vector<PreparedFile> prepared;
        for (const auto& path : request_.files) {
            if (job_.stop_requested()) {
                record(path + ": " + std::string(kCancelled));
                continue;
            }
            auto facts = inspect_dicom_file(path);
            if (!facts) {
                record(path + ": " + facts.error());
            } else if (auto broken = broken_uid(*facts)) {
                record(path + ": " + *broken);
            } else {
                prepared.push_back({path, std::move(*facts)});
            }
        }
        if (prepared.empty()) {
            report(request_.files.empty() ? std::string() : request_.files.back());
            return std::move(result_);
        }

        const auto groups = plan_groups(prepared);
        for (std::size_t g = 0; g < groups.size(); ++g) {
            contexts_ = groups[g].contexts;
            if (g == 0) {
                // Stopped before the first file: no association is opened.
                if (!job_.stop_requested()) {
                    auto opened = open();
                    // Stopped while connecting: each file is recorded as not sent below.
                    if (!opened && opened.error().kind != Failure::Kind::stopped) {
                        return std::unexpected(std::move(opened.error().text));
                    }
                }
            } else {
                finish_association();
                needs_new_ = true;
                group_failure_.reset();
                group_opened_ = false;
            }
            for (std::size_t i = groups[g].begin; i < groups[g].end; ++i) send_one(prepared[i]);
        }
        finish_association();
        // The last file was lost with its association: whether the node is
        // still there is known only once another association is tried.
        if (lost_ && !unreachable_ && !job_.stop_requested()) ask_whether_there();
        report(prepared.back().path);
        result_.peer_lost = unreachable_.has_value();
        return std::move(result_);
    }

private:
    static constexpr std::string_view kCancelled = "Nicht gesendet: abgebrochen";
    static constexpr std::string_view kNoContext = "Keine Presentation Context ausgehandelt";
    static constexpr std::string_view kAbortedByPeer = "Vom Empfänger abgebrochen";
    static constexpr std::string_view kClosedByPeer = "Verbindung vom Empfänger geschlossen";
    static constexpr std::string_view kChangedWhileSent = "Datei hat sich während des Sendens geändert";

    // Why a file's UIDs cannot go out, or nothing. A peer aborts on a command
    // with a broken UID, and may refuse a whole association that proposes
    // one; refused here, before any byte of it goes out, the file costs
    // nothing else.
    static std::optional<std::string> broken_uid(const FileFacts& f) {
        const std::pair<std::string_view, const std::string*> uids[] = {
            {"SOP Class UID", &f.sop_class},
            {"SOP Instance UID", &f.sop_instance},
            {"Transfer Syntax UID", &f.transfer_syntax},
        };
        for (const auto& [name, uid] : uids) {
            if (auto problem = uid_problem(*uid)) {
                return "Nicht gesendet: " + std::string(name) + " \"" + shown_uid(*uid) + "\" ist ungültig: " + *problem;
            }
        }
        return std::nullopt;
    }

    // How far the batch has come; `file` is the one being sent (after the
    // last, the last one).
    void report(const std::string& file) {
        job_.progress(json::encode(SendProgress{.done = result_.sent + result_.failed,
                                                .total = request_.files.size(),
                                                .file = file,
                                                .bytes = bytes_}));
        pace_.reported();
    }

    void record(std::string text) {
        result_.errors.push_back(std::move(text));
        ++result_.failed;
    }

    // An association for the current group; the failure's text names the address.
    std::expected<void, Failure> open() {
        auto association = open_association(
            address_, make_settings(request_.aet, request_.local_aet, contexts_, timeouts_), job_.stop_token());
        if (!association) {
            return std::unexpected(Failure{association.error().kind, "Verbindung zu " + address_ +
                                                                         " fehlgeschlagen: " + association.error().text});
        }
        association_.emplace(std::move(*association));
        group_opened_ = true;
        accepted_once_ = true;
        sent_ids_.assign(sent_ids_.size(), false);
        needs_new_ = false;
        return {};
    }

    // Opens and releases one association; a node that cannot be reached or
    // does not take one now is lost. One that refuses the association for
    // good, or the SOP Classes, is there: it only would not take the files.
    void ask_whether_there() {
        auto opened = open();
        if (opened) return finish_association();
        switch (opened.error().kind) {
            case Failure::Kind::rejected_permanently:
            case Failure::Kind::no_context: return;
            default: unreachable_ = std::move(opened.error().text);
        }
    }

    void finish_association() {
        if (association_) association_->release();
        association_.reset();
    }

    // The file in flight was given up on this side (it changed, or the job
    // was stopped): the association ends with an abort, so that the node
    // drops what it received; the next file opens a new one. The node lost
    // nothing of its own.
    void end_association() {
        if (association_) association_->abort();
        association_.reset();
        needs_new_ = true;
    }

    // The job was stopped while `f` was under way: the file is not sent,
    // whatever the peer makes of it. The association is released when the
    // peer answers at once, aborted when it does not or when the file was
    // cut off inside its data set.
    void stopped_during(const PreparedFile& f) {
        record(f.path + ": " + std::string(kCancelled));
        finish_association();
        needs_new_ = true;
    }

    // The association broke or can no longer be trusted: end it; the next
    // file opens a new one, while the budget of losses in a row lasts.
    void drop_association(Failure::Kind kind) {
        if (association_) association_->abort();
        association_.reset();
        needs_new_ = true;
        lost_ = true;
        ++lost_in_a_row_;
        ++losses_;
        if (kind == Failure::Kind::timed_out) unreachable_ = "Nicht gesendet: keine Antwort von " + address_;
    }

    // A failed write's text, or what the peer did instead when it is waiting
    // to be read: the OS's words for a write to a closed connection ("Broken
    // pipe") do not tell the user that the node ended it.
    std::string write_failure(std::string text) {
        switch (association_->ended_by_peer()) {
            case PeerEnding::aborted: return std::string(kAbortedByPeer);
            case PeerEnding::closed: return std::string(kClosedByPeer);
            case PeerEnding::none:
            case PeerEnding::broken: break;
        }
        return text;
    }

    // The accepted context `f` goes out on, or the text to fail it with.
    std::expected<const AcceptedContext*, std::string> context_for(const PreparedFile& f) const {
        const AcceptedContext* context = choose_context(association_->accepted_contexts(), f.facts);
        if (!context) return std::unexpected(std::string(kNoContext));
        if (!context->transfer_syntax.starts_with(kStandardTransferSyntaxRoot)) {
            return std::unexpected("Transfer Syntax nicht unterstützt: " + context->transfer_syntax);
        }
        return context;
    }

    // An association for the next file, or the text to fail it with.
    std::optional<std::string> ensure_association() {
        if (unreachable_) return unreachable_;
        if (group_failure_) return group_failure_;
        if (association_ && association_->is_open() && !needs_new_) {
            // The peer ended the association after its last reply, before
            // this file started: no file is lost, the file goes on a new one.
            if (association_->ended_by_peer() == PeerEnding::none) return std::nullopt;
        }
        if (lost_) {
            if (losses_ >= kLossBudget) {
                unreachable_ = "Nicht gesendet: die Verbindung zu " + address_ + " ist " +
                               std::to_string(lost_in_a_row_) + "-mal hintereinander abgebrochen";
                return unreachable_;
            }
            lost_ = false;
        }
        association_.reset();
        if (auto opened = open(); !opened) {
            if (opened.error().kind == Failure::Kind::stopped) return std::string(kCancelled);
            // A node that takes none of this group's SOP Classes may take the
            // next group's. A node that accepted an earlier association of
            // this batch and now rejects one for good differs only in the
            // SOP Classes proposed: it takes none of them (some nodes reject
            // such an association instead of refusing every context).
            const auto kind = opened.error().kind;
            if (!group_opened_ && accepted_once_ &&
                (kind == Failure::Kind::no_context || kind == Failure::Kind::rejected_permanently)) {
                group_failure_ = std::string(kNoContext);
                return group_failure_;
            }
            if (kind == Failure::Kind::no_context) {
                group_failure_ = std::move(opened.error().text);
                return group_failure_;
            }
            unreachable_ = std::move(opened.error().text);
            return unreachable_;
        }
        return std::nullopt;
    }

    void send_one(const PreparedFile& f) {
        if (job_.stop_requested()) return record(f.path + ": " + std::string(kCancelled));
        report(f.path);
        const auto id = static_cast<std::uint16_t>(++message_id_);
        // The node keeps one data set per SOP Instance: another one under a
        // UID already stored in this batch would be dropped or replace the
        // first, while both counted as sent. The same data set again (the
        // same file twice, or a copy) is sent again: nothing differs.
        if (const auto first = stored_.find(f.facts.sop_instance);
            first != stored_.end() && !same_data_set(first->second->path, first->second->facts, f.path, f.facts)) {
            return record(f.path + ": Nicht gesendet: dieselbe SOP Instance UID wie die schon gesendete Datei " +
                          first->second->path);
        }
        if (auto cause = ensure_association()) return record(f.path + ": " + *cause);
        auto context = context_for(f);
        if (!context) return record(f.path + ": " + context.error());
        const auto started = std::chrono::steady_clock::now();
        auto data = data_set_for(f, (*context)->transfer_syntax);
        // A stop request ends a conversion between two frames.
        if (!data && job_.stop_requested()) return record(f.path + ": " + std::string(kCancelled));
        if (!data) return record(f.path + ": " + data.error());
        // Converting a file takes a while, long enough for a node to end an
        // idle association: after a long one the file goes on a new
        // association; after any, on a new one when the node has ended it
        // meanwhile, instead of failing.
        const bool long_wait = std::chrono::steady_clock::now() - started >= kIdleRisk;
        if (long_wait || association_->ended_by_peer() != PeerEnding::none) {
            if (long_wait) finish_association();
            const std::string syntax = (*context)->transfer_syntax;
            if (auto cause = ensure_association()) return record(f.path + ": " + *cause);
            context = context_for(f);
            if (!context) return record(f.path + ": " + context.error());
            if ((*context)->transfer_syntax != syntax) {
                data = data_set_for(f, (*context)->transfer_syntax);
                if (!data) return record(f.path + ": " + data.error());
            }
        }
        const std::uint8_t context_id = (*context)->id;

        if (auto sent = association_->send_command(context_id, store_command(f, id)); !sent) {
            if (sent.error().kind == Failure::Kind::stopped) return stopped_during(f);
            // Nothing went out: the association is as good as before.
            if (sent.error().kind == Failure::Kind::too_large) {
                return record(f.path + ": Senden fehlgeschlagen: " + sent.error().text);
            }
            const std::string why = write_failure("Senden fehlgeschlagen: " + sent.error().text);
            record(f.path + ": " + why);
            return drop_association(sent.error().kind);
        }
        sent_ids_[id] = true;
        CountedDataSet counted(*data->source, [&](std::size_t n) {
            bytes_ += n;
            if (pace_.due()) report(f.path);
        });
        if (auto sent = association_->send_data_set(context_id, counted); !sent) {
            // The data set stops short of its last fragment: the node cannot
            // store it, and the association ends with an abort.
            const StreamEnd end = data->streamed ? data->streamed->ended() : StreamEnd::none;
            if (end == StreamEnd::changed || end == StreamEnd::stopped) {
                record(f.path + ": " + std::string(end == StreamEnd::changed ? kChangedWhileSent : kCancelled));
                return end_association();
            }
            if (sent.error().kind == Failure::Kind::stopped) return stopped_during(f);
            const std::string why = sent.error().kind == Failure::Kind::source
                                        ? "Datenstrom fehlgeschlagen: " + sent.error().text
                                        : write_failure("Datenstrom fehlgeschlagen: " + sent.error().text);
            record(f.path + ": " + why);
            return drop_association(sent.error().kind);
        }
        data->source.reset();
        data->work.reset();
        await_reply(f, id);
    }

    static std::vector<std::uint8_t> store_command(const PreparedFile& f, std::uint16_t id) {
        return encode_command({
            {command::kAffectedSopClassUid, f.facts.sop_class},
            {command::kCommandField, kCStoreRq},
            {command::kMessageId, id},
            {command::kPriority, kPriorityMedium},
            {command::kCommandDataSetType, kDataSetFollows},
            {command::kAffectedSopInstanceUid, f.facts.sop_instance},
        });
    }

    // A data set ready to go out, and what it is read from.
    struct Outgoing {
        // A converted file written for the sending; `source` reads it in place.
        std::unique_ptr<WorkFile> work;
        std::unique_ptr<DataSource> source;
        StreamedDataSet* streamed = nullptr;  // `source`, when it is read while it is sent
    };

    // The file's data set in `syntax`. A held file: as stored from the one
    // reading of it, else converted in memory. Any other: as stored when it
    // is stored so; between uncompressed syntaxes converted while it is
    // sent; decoded frame by frame to a work file first where the codec
    // allows; else converted in memory.
    std::expected<Outgoing, std::string> data_set_for(const PreparedFile& f, const std::string& syntax) const {
        Outgoing out;
        const auto streamed = [&](std::unique_ptr<StreamedDataSet> data) {
            out.streamed = data.get();
            out.source = std::move(data);
            return std::move(out);
        };
        // A data set of odd length (a value of odd length in it, against the
        // rules) cannot go out in the even fragments a peer expects: it is
        // written anew in its own syntax, each value padded to even length.
        // A deflated one gets a padding byte instead.
        const std::uint64_t stored = f.facts.file_size - std::min(f.facts.file_size, f.facts.data_set_offset);
        const bool as_stored =
            syntax == f.facts.transfer_syntax && (stored % 2 == 0 || syntax == kDeflatedExplicitVrLittleEndian);
        if (f.facts.held && as_stored) {
            auto data = read_held_data_set(f.path, f.facts);
            if (!data) return std::unexpected(std::move(data.error()));
            out.source = std::move(*data);
            return out;
        }
        if (f.facts.held) {
            // converted in memory below
        } else if (as_stored) {
            auto data = stream_data_set(f.path, f.facts, job_.stop_token());
            if (!data) return std::unexpected(std::move(data.error()));
            return streamed(std::move(*data));
        } else if (streams_conversion(f.facts.transfer_syntax, syntax)) {
            auto data = stream_converted_data_set(f.path, f.facts, syntax, job_.stop_token());
            if (!data) return std::unexpected(std::move(data.error()));
            // Nothing: a value of odd length, padded in memory below.
            if (*data) return streamed(std::move(*data));
        } else if (is_jpeg2000(f.facts.transfer_syntax) && streams_conversion(kExplicitVrLittleEndian, syntax)) {
            auto work = decode_jpeg2000_to_work_file(f.path, f.facts, syntax, job_.stop_token());
            if (!work) return std::unexpected(std::move(work.error()));
            out.work = std::make_unique<WorkFile>(std::move(*work));
            auto data = stream_work_file(*out.work, job_.stop_token());
            if (!data) return std::unexpected(std::move(data.error()));
            return streamed(std::move(*data));
        }
        std::expected<std::string, std::string> converted;
        try {
            converted = convert_data_set(f, syntax);
        } catch (const std::bad_alloc&) {
            // A file whose image does not fit in memory fails alone.
            converted = std::unexpected(std::string("not enough memory to convert the file"));
        }
        if (!converted) return std::unexpected(std::move(converted.error()));
        out.source = std::make_unique<MemoryDataSet>(std::move(*converted));
        return out;
    }

    // The next response command set: its bytes, nothing for a P-DATA-TF
    // without PDVs, or why the association can no longer be trusted.
    std::expected<std::optional<std::vector<std::uint8_t>>, Failure> receive_command_set() {
        using Kind = Failure::Kind;
        std::vector<std::uint8_t> command;
        for (int pdus = 0;;) {
            auto answer = association_->receive_pdu();
            if (!answer) {
                return std::unexpected(Failure{answer.error().kind, "Antwort fehlgeschlagen: " + answer.error().text});
            }
            if (std::holds_alternative<Abort>(*answer)) {
                return std::unexpected(Failure{Kind::rejected, std::string(kAbortedByPeer)});
            }
            const auto* pdata = std::get_if<PDataTf>(&*answer);
            if (!pdata) return std::unexpected(Failure{Kind::protocol, "Unerwartete Antwort"});
            if (pdata->pdvs.empty()) return std::nullopt;
            if (++pdus > kMaxResponsePdus) {
                return std::unexpected(Failure{Kind::protocol, "Antwort fehlgeschlagen: response command set spread over more than " +
                                       std::to_string(kMaxResponsePdus) + " PDUs"});
            }
            bool complete = false;
            for (const auto& pdv : pdata->pdvs) {
                // A C-STORE-RSP has no data set: a data PDV is not part of it.
                if (!(pdv.control & kPdvCommand)) continue;
                command.insert(command.end(), pdv.data.begin(), pdv.data.end());
                if (pdv.control & kPdvLast) {
                    complete = true;
                    break;
                }
            }
            if (command.size() > kMaxResponseBytes) {
                return std::unexpected(Failure{Kind::protocol, "Antwort fehlgeschlagen: response command set larger than " +
                                       std::to_string(kMaxResponseBytes) + " bytes"});
            }
            if (complete) return command;
        }
    }

    // Reads until the reply to message `id` arrives. Replies to earlier
    // messages are skipped; anything that cannot be this file's reply fails
    // the file, and where the association can no longer be trusted it ends.
    void await_reply(const PreparedFile& f, std::uint16_t id) {
        for (int stale = 0;;) {
            auto command = receive_command_set();
            if (!command && command.error().kind == Failure::Kind::stopped) return stopped_during(f);
            if (!command) {
                record(f.path + ": " + command.error().text);
                return drop_association(command.error().kind);
            }
            const auto response = *command ? decode_response(**command) : std::nullopt;
            if (!response) return record(f.path + ": C-STORE fehlgeschlagen (Status " + status_text(kStatusUnreadable) + ")");
            if (!response->responded_id) {
                return record(f.path + ": Antwort fehlgeschlagen: response without Message ID Being Responded To");
            }
            const std::uint16_t answered = *response->responded_id;
            if (answered != id) {
                if (sent_ids_[answered] && ++stale <= kStaleRepliesSkipped) continue;
                record(f.path + ": Antwort fehlgeschlagen: response to message " + std::to_string(answered) +
                       " while waiting for message " + std::to_string(id));
                return drop_association(Failure::Kind::protocol);
            }
            if (response->command_field != kCStoreRsp) {
                record(f.path + ": Antwort fehlgeschlagen: response is no C-STORE-RSP (command field " +
                       (response->command_field ? status_text(*response->command_field) : std::string("missing")) +
                       ")");
                return drop_association(Failure::Kind::protocol);
            }
            // The reply to this message that names another instance is no
            // word on this file: it does not count as stored.
            if (response->affected_instance && *response->affected_instance != f.facts.sop_instance) {
                // The peer's value is shown only when it is a UID: digits and dots, at most 64.
                const std::string& named = *response->affected_instance;
                const bool uid = named.size() <= 64 && std::ranges::all_of(named, [](char c) {
                    return (c >= '0' && c <= '9') || c == '.';
                });
                return record(f.path + ": Antwort fehlgeschlagen: response names " +
                              (uid ? "SOP Instance " + named : std::string("an invalid SOP Instance UID")) +
                              " instead of " + f.facts.sop_instance);
            }
            if (is_stored(response->status)) {
                ++result_.sent;
                stored_.try_emplace(f.facts.sop_instance, &f);
                // The node took a file: the losses before it were those files' own.
                losses_ = 0;
                lost_in_a_row_ = 0;
            } else {
                record(f.path + ": C-STORE fehlgeschlagen (Status " + status_text(response->status) + ")");
            }
            return;
        }
    }

    const DicomSendRequest& request_;
    Timeouts timeouts_;
    const common::Job& job_;
    common::ProgressPace pace_;
    std::uint64_t bytes_ = 0;  // data set bytes sent so far
    std::string address_;
    DicomSendResult result_;
    std::vector<ProposedContext> contexts_;
    std::optional<Association> association_;
    std::vector<bool> sent_ids_ = std::vector<bool>(65536, false);  // Message IDs sent on this association
    std::uint32_t message_id_ = 0;
    int losses_ = 0;         // spent of kLossBudget since the last file stored
    int lost_in_a_row_ = 0;  // associations lost since the last file stored
    // Each SOP Instance stored in this batch, with the file it came from.
    std::unordered_map<std::string, const PreparedFile*> stored_;
    bool needs_new_ = false;
    bool lost_ = false;
    std::optional<std::string> unreachable_;
    std::optional<std::string> group_failure_;
    bool group_opened_ = false;   // an association of the current group was opened
    bool accepted_once_ = false;  // the node accepted an association of this batch
};

}  // namespace

std::expected<DicomSendResult, std::string> dicom_send(const DicomSendRequest& request, const common::Job& job) {
    return dicom_send(request, kStorageTimeouts, job);
}

std::expected<DicomSendResult, std::string> dicom_send(const DicomSendRequest& request, Timeouts timeouts,
                                                       const common::Job& job) {
    setup_dcmtk();
    return Batch(request, timeouts, job).run();
}

}  // namespace qz::dicom
