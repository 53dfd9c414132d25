/*
 * Reads what DICOM files say about themselves through a ByteSource, which wraps either an open
 * file read through a window or bytes in memory. header_of reads the file's start, then walks the
 * data set's elements until it passes FactsCollector's last wanted tag or reaches pixel data,
 * collecting facts along the way. dicomdir_of walks the whole data set and reads each item of the
 * Directory Record Sequence with read_record. It then gives each record the facts of the records
 * above it, first by stored order and then by following the next and lower offsets from the root
 * record. The four public functions only build a ByteSource and hand it to one of these two.
 */
#include "dicom/media_files.hpp"

#include "common/ascii.hpp"
#include "dicom/element_reader.hpp"

#include <algorithm>
#include <array>
#include <optional>
#include <unordered_map>
#include <unordered_set>

namespace qz::dicom {
namespace {

using namespace detail;

// How much of a file the header facts may read: far more than any real
// header before group 0020, so that only a damaged or hostile file stops early.
constexpr std::uint64_t kHeaderBudget = 4 << 20;
// Window sizes handed to ByteSource: 64 KiB when reading a header, and 1 MiB when reading a
// directory, which walks the whole file.
constexpr std::size_t kHeaderWindow = 64 << 10;
constexpr std::size_t kDirectoryWindow = 1 << 20;
// A text value longer than this is no name, date or UID: cut.
constexpr std::size_t kLongestText = 64 << 10;

// Tags of the directory's own elements. read_record stores the referenced SOP class and instance
// under the tags 0008,0016 and 0008,0018 of the instance itself.
constexpr std::uint32_t kDirectoryRecords = tag(0x0004, 0x1220);
constexpr std::uint32_t kRootRecord = tag(0x0004, 0x1200);
constexpr std::uint32_t kNextRecord = tag(0x0004, 0x1400);
constexpr std::uint32_t kLowerRecord = tag(0x0004, 0x1420);
constexpr std::uint32_t kRecordType = tag(0x0004, 0x1430);
constexpr std::uint32_t kReferencedFile = tag(0x0004, 0x1500);
constexpr std::uint32_t kReferencedSopClass = tag(0x0004, 0x1510);
constexpr std::uint32_t kReferencedSopInstance = tag(0x0004, 0x1511);
constexpr std::uint32_t kPixelData = tag(0x7FE0, 0x0010);
// The SOP class UID of a Media Storage Directory; a file of this class is marked as a directory
// without its data set being walked.
constexpr std::string_view kDirectoryStorage = "1.2.840.10008.1.3.10";

// Record types that describe the hierarchy and never reference a file.
constexpr std::array<std::string_view, 7> kNonFileRecords = {
    "PATIENT", "STUDY", "SERIES", "VISIT", "RESULTS", "INTERPRETATION", "STUDY COMPONENT"};

common::FileHeader header_of(ByteSource& source) {
    common::FileHeader header;
    const auto start = read_start(source);
    // A file whose start cannot be read gives an empty header, not an error.
    if (!start) return header;
    header.facts.sop_class_uid = start->sop_class;
    header.facts.sop_instance_uid = start->sop_instance;
    header.directory = start->sop_class == kDirectoryStorage;
    // A deflated data set or a directory stops here, with only the meta's UIDs set.
    if (start->deflated || header.directory) return header;
    FactsCollector collected;
    // The collector starts from the meta's UIDs, so they survive when the data set carries none.
    collected.facts() = header.facts;
    ElementReader reader(source, start->offset, start->syntax);
    // The walk ends once source.read() reaches kHeaderBudget (4 << 20, that is 4 MiB).
    while (source.read() < kHeaderBudget) {
        auto e = reader.next();
        // A read error and the end of the data both end the walk, and whatever was collected so
        // far is kept.
        if (!e || !*e) break;
        const std::uint32_t t = (*e)->tag;
        // A Directory Record Sequence marks a directory even when the meta's SOP class did not.
        if (t == kDirectoryRecords) {
            header.directory = true;
            break;
        }
        // Data set tags rise in order, so nothing wanted follows kLastTag. Stopping at pixel data
        // means image bytes are never read.
        if (t > FactsCollector::kLastTag || t == kPixelData) break;
        // Wanted elements of undefined length are skipped, not read, and each value read is cut at
        // kLongestText.
        if (FactsCollector::wanted(t) && (*e)->length != kUndefinedLength) {
            auto value = reader.value(**e, kLongestText);
            if (!value) break;
            collected.take(t, *value);
        } else if (!reader.skip(**e)) {
            break;
        }
    }
    // The meta information names the instance for certain; the data set's
    // copy only where the meta has none.
    header.facts = collected.facts();
    // A UID present in the meta replaces the data set's copy of it.
    if (start->sop_class) header.facts.sop_class_uid = start->sop_class;
    if (start->sop_instance) header.facts.sop_instance_uid = start->sop_instance;
    return header;
}

// One directory record as read. offset is its item's start, which is what other records' next and
// lower values point at; 0 in next or lower means no link.
struct Record {
    std::uint64_t offset = 0;
    std::uint32_t next = 0;
    std::uint32_t lower = 0;
    std::string type;
    std::vector<std::string> file_id;
    common::DicomFacts facts;
};

// Fills what `child` leaves open from `parent`.
common::DicomFacts merged(common::DicomFacts child, const common::DicomFacts& parent) {
    return common::with_gaps_filled(std::move(child), parent);
}

std::vector<std::string> components(std::string_view value) {
    std::vector<std::string> parts;
    while (true) {
        const auto slash = value.find('\\');
        const std::string part = [&] {
            // Trimmed of white space, as a Referenced File ID is compared.
            const std::string_view v = value.substr(0, slash);
            // The explicit length 7 keeps the trailing NUL in the set; taken from the literal
            // alone, the view would end before it.
            const auto first = v.find_first_not_of(std::string_view(" \t\r\n\f\v\0", 7));
            if (first == std::string_view::npos) return std::string();
            const auto last = v.find_last_not_of(std::string_view(" \t\r\n\f\v\0", 7));
            return std::string(v.substr(first, last - first + 1));
        }();
        if (!part.empty()) parts.push_back(part);
        if (slash == std::string_view::npos) break;
        value.remove_prefix(slash + 1);
    }
    return parts;
}

// One record: the item's elements, its nested sequences passed over.
std::expected<Record, std::string> read_record(ElementReader& reader, const Element& item, const Charset& charset) {
    Record record;
    record.offset = item.start;
    FactsCollector collected;
    collected.set_charset(charset);
    // A bounded item ends at value_start + length, while an item of undefined length ends at its
    // Item Delimitation element.
    const bool bounded = item.length != kUndefinedLength;
    const std::uint64_t end = item.value_start + (bounded ? item.length : 0);
    while (!bounded || reader.offset() < end) {
        auto e = reader.next();
        if (!e) return std::unexpected(e.error());
        // Reaching the end of the data inside a record is an error, unlike the end of a header
        // walk.
        if (!*e) return std::unexpected(std::string("damaged DICOM file: the file ends inside a directory record"));
        const Element& x = **e;
        if (x.tag == kItemEnd) break;
        // Elements of undefined length, such as nested sequences, fall through to skip.
        const bool own = x.tag == kNextRecord || x.tag == kLowerRecord || x.tag == kRecordType ||
                         x.tag == kReferencedFile || x.tag == kReferencedSopClass || x.tag == kReferencedSopInstance;
        if ((own || FactsCollector::wanted(x.tag)) && x.length != kUndefinedLength) {
            auto value = reader.value(x, kLongestText);
            if (!value) return std::unexpected(value.error());
            switch (x.tag) {
                case kNextRecord: record.next = reader.number(*value); break;
                case kLowerRecord: record.lower = reader.number(*value); break;
                // The type is trimmed and upper-cased, so "series " compares equal to "SERIES".
                case kRecordType: record.type = common::to_upper(trimmed(*value)); break;
                case kReferencedFile: record.file_id = components(*value); break;
                // The referenced UIDs are collected as the record's own SOP class and instance, so
                // a file record's facts name the instance it references.
                case kReferencedSopClass: collected.take(tag(0x0008, 0x0016), *value); break;
                case kReferencedSopInstance: collected.take(tag(0x0008, 0x0018), *value); break;
                default: collected.take(x.tag, *value); break;
            }
        } else if (auto ok = reader.skip(x); !ok) {
            return std::unexpected(ok.error());
        }
    }
    // A bounded item must end exactly at its length; any other end means the lengths disagree.
    if (bounded && reader.offset() != end) {
        return std::unexpected(std::string("damaged DICOM file: a directory record runs past its item"));
    }
    record.facts = collected.facts();
    return record;
}

std::expected<std::vector<common::DirectoryRecord>, std::string> dicomdir_of(ByteSource& source) {
    const auto start = read_start(source);
    if (!start) return std::unexpected(start.error());
    // A deflated directory is refused rather than read.
    if (start->deflated) return std::unexpected(std::string("damaged DICOM file: a deflated directory is not read"));
    ElementReader reader(source, start->offset, start->syntax);
    Charset charset;
    std::uint32_t root = 0;
    std::vector<Record> records;
    // Every element of the data set is walked, so that a damaged file fails
    // here rather than pass for a directory.
    for (;;) {
        auto e = reader.next();
        if (!e) return std::unexpected(e.error());
        if (!*e) break;
        const Element& x = **e;
        // Specific Character Set and the root record offset are the only top-level values read.
        // The charset is passed to each record read after it.
        if (x.tag == tag(0x0008, 0x0005) || x.tag == kRootRecord) {
            auto value = reader.value(x, kLongestText);
            if (!value) return std::unexpected(value.error());
            if (x.tag == kRootRecord) root = reader.number(*value);
            else charset = Charset(*value);
            continue;
        }
        // All other elements are skipped, and a failed skip fails the whole read.
        if (x.tag != kDirectoryRecords) {
            if (auto ok = reader.skip(x); !ok) return std::unexpected(ok.error());
            continue;
        }
        // The same rule applies as for items: a bounded sequence ends at its length, and one of
        // undefined length ends at a Sequence Delimitation element.
        const bool bounded = x.length != kUndefinedLength;
        const std::uint64_t end = x.value_start + (bounded ? x.length : 0);
        while (!bounded || reader.offset() < end) {
            auto item = reader.next();
            if (!item) return std::unexpected(item.error());
            if (!*item) return std::unexpected(std::string("damaged DICOM file: the file ends inside the directory"));
            if ((*item)->tag == kSequenceEnd) break;
            if ((*item)->tag != kItem) {
                return std::unexpected(std::string("damaged DICOM file: the directory holds an element that is no record"));
            }
            auto record = read_record(reader, **item, charset);
            if (!record) return std::unexpected(record.error());
            records.push_back(std::move(*record));
        }
        if (bounded && reader.offset() != end) {
            return std::unexpected(std::string("damaged DICOM file: the directory runs past its length"));
        }
    }

    // Each record's facts with those of the records above it: first by the
    // order they are stored in (patient, its studies, each with its series,
    // each with its files, as media are written) ...
    std::vector<common::DicomFacts> full(records.size());
    {
        // A PATIENT record resets all three levels. A STUDY record resets study and series, and a
        // SERIES record resets series. Every record, including one of another type such as VISIT,
        // gets its own facts filled from series, but only these three types change the levels.
        common::DicomFacts patient, study, series;  // each with those above it
        for (std::size_t i = 0; i < records.size(); ++i) {
            const Record& r = records[i];
            if (r.type == "PATIENT") {
                patient = study = series = r.facts;
            } else if (r.type == "STUDY") {
                study = series = merged(r.facts, patient);
            } else if (r.type == "SERIES") {
                series = merged(r.facts, study);
            }
            full[i] = merged(r.facts, series);
        }
    }
    // ... then, where they lead, by the offsets that link each record to
    // the next of its level and to its first child, which is what they mean.
    if (root != 0) {
        // Maps each record's item offset to its index; on a duplicate offset, emplace keeps the
        // first record.
        std::unordered_map<std::uint64_t, std::size_t> at;
        for (std::size_t i = 0; i < records.size(); ++i) at.emplace(records[i].offset, i);
        // Each record is visited at most once, so offsets that loop still end the walk.
        std::unordered_set<std::size_t> seen;
        // A stack of pairs: the first offset of a level and the facts of that level's parent. The
        // root level has no parent facts.
        std::vector<std::pair<std::uint32_t, common::DicomFacts>> levels{{root, {}}};
        while (!levels.empty()) {
            auto [offset, parent] = std::move(levels.back());
            levels.pop_back();
            // A chain of records ends at an offset that matches no record, at a record already
            // seen, or at a next value of 0.
            for (auto found = at.find(offset); found != at.end() && seen.insert(found->second).second;
                 found = at.find(records[found->second].next)) {
                const Record& r = records[found->second];
                // Replaces the stored-order facts only for records the offsets reach; every other
                // record keeps its stored-order facts.
                full[found->second] = merged(r.facts, parent);
                // The child level gets this record's full facts as its parent, so facts pass down
                // through every level.
                if (r.lower != 0) levels.emplace_back(r.lower, full[found->second]);
                if (r.next == 0) break;
            }
        }
    }

    std::vector<common::DirectoryRecord> result;
    for (std::size_t i = 0; i < records.size(); ++i) {
        Record& r = records[i];
        // Records with no type, or with a hierarchy type, are left out, and so are records without
        // a file ID.
        if (r.type.empty() || std::find(kNonFileRecords.begin(), kNonFileRecords.end(), r.type) != kNonFileRecords.end()) {
            continue;
        }
        if (r.file_id.empty()) continue;
        // Moves out of records and full, which are not used again.
        result.push_back({std::move(r.file_id), std::move(full[i])});
    }
    return result;
}

}  // namespace

std::expected<std::vector<common::DirectoryRecord>, std::string> read_dicomdir(const std::filesystem::path& path) {
    auto file = platform::File::open(path);
    // An open or info failure gives the platform's error text.
    if (!file) return std::unexpected(file.error().text());
    const auto info = file->info();
    if (!info) return std::unexpected(info.error().text());
    ByteSource source(*file, info->size, kDirectoryWindow);
    return dicomdir_of(source);
}

// The bytes in first are handed to ByteSource along with the file, so they need not be read again.
common::FileHeader read_file_header(const platform::File& file, std::uint64_t size, std::span<const std::uint8_t> first) {
    ByteSource source(file, size, kHeaderWindow, first);
    return header_of(source);
}

common::FileHeader read_header_bytes(std::span<const std::uint8_t> bytes) {
    ByteSource source(bytes);
    return header_of(source);
}

std::expected<std::vector<common::DirectoryRecord>, std::string> read_dicomdir_bytes(std::span<const std::uint8_t> bytes) {
    ByteSource source(bytes);
    return dicomdir_of(source);
}

}  // namespace qz::dicom
