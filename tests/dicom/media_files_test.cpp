// The DICOMDIR reader and the header facts of media files, against pydicom
// reading the same files, and against damaged and hostile bytes.
#include "dicom/media_files.hpp"

#include "common/json.hpp"
#include "support/process.hpp"
#include "support/pydicom_files.hpp"
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>

#include <map>
#include <set>

namespace qz::dicom {
namespace {

namespace fs = std::filesystem;

const char* const kPython = "/usr/bin/python3";

json::Json as_json(const common::DicomFacts& f) {
    const auto text = [](const std::optional<std::string>& v) { return v ? json::Json(*v) : json::Json(); };
    const auto number = [](const std::optional<std::int64_t>& v) { return v ? json::Json(*v) : json::Json(); };
    return json::Json{{"patientName", text(f.patient_name)},
                      {"patientId", text(f.patient_id)},
                      {"birthDate", text(f.birth_date)},
                      {"studyInstanceUid", text(f.study_instance_uid)},
                      {"studyDate", text(f.study_date)},
                      {"studyDescription", text(f.study_description)},
                      {"accessionNumber", text(f.accession_number)},
                      {"modality", text(f.modality)},
                      {"seriesInstanceUid", text(f.series_instance_uid)},
                      {"seriesNumber", number(f.series_number)},
                      {"seriesDescription", text(f.series_description)},
                      {"instanceNumber", number(f.instance_number)},
                      {"sopClassUid", text(f.sop_class_uid)},
                      {"sopInstanceUid", text(f.sop_instance_uid)}};
}

json::Json pydicom(const std::vector<std::string>& args) {
    const auto run = test::run_process(kPython, [&] {
        std::vector<std::string> all{QZ_SOURCE_DIR "/tests/dicom/pydicom_facts.py"};
        all.insert(all.end(), args.begin(), args.end());
        return all;
    }());
    EXPECT_EQ(run.exit_code, 0) << run.err;
    return json::Json::parse(run.out);
}

common::FileHeader header_of(const fs::path& path) {
    auto file = platform::File::open(path);
    EXPECT_TRUE(file) << path;
    const auto info = file->info();
    return read_file_header(*file, info->size);
}

// Every image and character-set file of pydicom's that pydicom reads: the
// same facts, texts decoded alike (Latin-1, Greek, Hebrew, Arabic, Cyrillic,
// Japanese and Korean with code extensions, UTF-8).
TEST(MediaFiles, HeaderFactsAgreeWithPydicom) {
    std::vector<std::string> files;
    for (const fs::path& folder : {test::pydicom_test_files(), test::pydicom_test_files().parent_path() / "charset_files"}) {
        for (const auto& e : fs::directory_iterator(folder)) {
            if (e.path().extension() == ".dcm") files.push_back(e.path().string());
        }
    }
    ASSERT_GT(files.size(), 60u);
    // Where this reader knows less than pydicom, and why.
    const std::map<std::string, std::string> knows_less = {
        // The data set is deflated as a whole: only the meta information is read.
        {"image_dfl.dcm", "deflated"},
        // Big endian without meta information: nothing says so; it reads as damaged.
        {"ExplVR_BigEndNoMeta.dcm", "no meta"},
    };
    const auto expected = pydicom(files);
    std::size_t compared = 0;
    for (const auto& [path, facts] : expected.items()) {
        const std::string name = fs::path(path).filename().string();
        const auto got = as_json(header_of(path).facts);
        if (knows_less.contains(name)) {
            EXPECT_NE(got, facts) << name << " is read whole now: take it off the list";
            continue;
        }
        EXPECT_EQ(got, facts) << name;
        ++compared;
    }
    EXPECT_GT(compared, 50u);
}

// The file records of each DICOMDIR pydicom reads, with the facts of the
// patient, study and series above them: by their offsets, also where the
// records are stored out of order.
TEST(MediaFiles, DicomdirRecordsAgreeWithPydicom) {
    const fs::path folder = test::pydicom_test_files() / "dicomdirtests";
    for (const char* name : {"DICOMDIR", "DICOMDIR-implicit", "DICOMDIR-bigEnd", "DICOMDIR-reordered"}) {
        const auto expected = pydicom({"--dicomdir", (folder / name).string()});
        ASSERT_TRUE(expected.is_array()) << name;
        const auto records = read_dicomdir(folder / name);
        ASSERT_TRUE(records) << name << ": " << records.error();
        std::map<std::string, json::Json> got;
        for (const auto& r : *records) {
            std::string file;
            for (const auto& c : r.file_id) file += (file.empty() ? "" : "/") + c;
            got.emplace(file, as_json(r.facts));
        }
        ASSERT_EQ(got.size(), expected.size()) << name;
        for (auto want : expected) {
            const std::string file = want["file"];
            want.erase("file");
            ASSERT_TRUE(got.contains(file)) << name << ": " << file;
            EXPECT_EQ(got[file], want) << name << ": " << file;
        }
    }
}

// Bytes of a file: preamble, "DICM", a meta group naming `syntax`, then `data`.
std::string file_bytes(const std::string& data, const std::string& syntax = "1.2.840.10008.1.2.1") {
    std::string uid = syntax;
    if (uid.size() % 2) uid += '\0';
    std::string meta = std::string("\x02\x00\x10\x00UI", 6);
    meta += static_cast<char>(uid.size());
    meta += '\0';
    meta += uid;
    return std::string(128, '\0') + "DICM" + meta + data;
}

// An explicit VR little endian element with a short length.
std::string element(std::uint16_t group, std::uint16_t elem, const char* vr, const std::string& value) {
    std::string out;
    for (const std::uint16_t n : {group, elem}) {
        out += static_cast<char>(n & 0xFF);
        out += static_cast<char>(n >> 8);
    }
    out += vr;
    out += static_cast<char>(value.size() & 0xFF);
    out += static_cast<char>(value.size() >> 8);
    return out + value;
}

std::span<const std::uint8_t> bytes(const std::string& s) {
    return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

// A damaged or hostile start keeps what came before the damage and never
// reads past what the bytes hold.
TEST(MediaFiles, DamagedHeadersGiveWhatCameBefore) {
    const std::string name = element(0x0010, 0x0010, "PN", "Doe^Jane");
    const std::string id = element(0x0010, 0x0020, "LO", "ID42");
    // An undefined-length sequence nested 100,000 deep, never closed.
    std::string deep;
    for (int i = 0; i < 100000; ++i) {
        deep += std::string("\x09\x00\x10\x00SQ\0\0\xFF\xFF\xFF\xFF", 12) + std::string("\xFE\xFF\x00\xE0\xFF\xFF\xFF\xFF", 8);
    }
    struct Case {
        const char* what;
        std::string bytes;
        std::optional<std::string> patient_name, patient_id;
    };
    const Case cases[] = {
        {"whole", file_bytes(name + id), "Doe^Jane", "ID42"},
        {"cut inside the second element", file_bytes(name + id.substr(0, 11)), "Doe^Jane", std::nullopt},
        {"a length past the end", file_bytes(name + std::string("\x10\x00\x20\x00LO\xFF\x7F", 8) + "x"), "Doe^Jane",
         std::nullopt},
        {"no valid VR", file_bytes(name + std::string("\x10\x00\x20\x00??\x02\x00xx", 10)), "Doe^Jane", std::nullopt},
        {"nested too deeply", file_bytes(deep + id), std::nullopt, std::nullopt},
        {"a 4 GiB value claimed", file_bytes(std::string("\x09\x00\x10\x00OB\0\0\xFE\xFF\xFF\xFF", 12) + id),
         std::nullopt, std::nullopt},
        {"implicit syntax", file_bytes(std::string("\x10\x00\x10\x00\x08\x00\x00\x00", 8) + "Doe^Jane", "1.2.840.10008.1.2"),
         "Doe^Jane", std::nullopt},
        {"nothing after the marker", std::string(128, '\0') + "DICM", std::nullopt, std::nullopt},
        {"empty", "", std::nullopt, std::nullopt},
    };
    for (const auto& c : cases) {
        const auto header = read_header_bytes(bytes(c.bytes));
        EXPECT_EQ(header.facts.patient_name, c.patient_name) << c.what;
        EXPECT_EQ(header.facts.patient_id, c.patient_id) << c.what;
        EXPECT_FALSE(header.directory) << c.what;
    }
}

// A DICOMDIR that is damaged fails with a text naming the damage.
TEST(MediaFiles, DamagedDicomdirsFail) {
    const std::string record_type = element(0x0004, 0x1430, "CS", "IMAGE ");
    const std::string file_id = element(0x0004, 0x1500, "CS", "A\\B ");
    const auto sequence = [](const std::string& items) {
        return std::string("\x04\x00\x20\x12SQ\0\0\xFF\xFF\xFF\xFF", 12) + items + std::string("\xFE\xFF\xDD\xE0\0\0\0\0", 8);
    };
    const auto item = [](const std::string& body) {
        return std::string("\xFE\xFF\x00\xE0\xFF\xFF\xFF\xFF", 8) + body + std::string("\xFE\xFF\x0D\xE0\0\0\0\0", 8);
    };
    const auto good = read_dicomdir_bytes(bytes(file_bytes(sequence(item(record_type + file_id)))));
    ASSERT_TRUE(good) << good.error();
    ASSERT_EQ(good->size(), 1u);
    EXPECT_EQ(good->front().file_id, (std::vector<std::string>{"A", "B"}));

    struct Case {
        const char* what;
        std::string bytes;
        std::string error;
    };
    const Case cases[] = {
        {"garbage after the meta", file_bytes("garbage and more"),
         "damaged DICOM file: element (6167,6272) runs past the end of the file"},
        {"cut inside a record", [&] {
             const std::string whole = file_bytes(sequence(item(record_type + file_id)));
             return whole.substr(0, whole.size() - 20);
         }(),
         "damaged DICOM file: element (0004,1500) runs past the end of the file"},
        {"an element that is no record", file_bytes(sequence(record_type)),
         "damaged DICOM file: the directory holds an element that is no record"},
        {"never closed", file_bytes(std::string("\x04\x00\x20\x12SQ\0\0\xFF\xFF\xFF\xFF", 12)),
         "damaged DICOM file: the file ends inside the directory"},
    };
    for (const auto& c : cases) {
        const auto records = read_dicomdir_bytes(bytes(c.bytes));
        ASSERT_FALSE(records) << c.what;
        EXPECT_EQ(records.error(), c.error) << c.what;
    }
}

// A DICOMDIR's records linked by their offsets, as a writer lays them out:
// each item of defined length, so that every record's place is known
// before the bytes are joined.
struct LinkedRecord {
    std::string type;
    int next = -1;   // index of the next record of its level, or none
    int lower = -1;  // index of its first child, or none
    std::string body;  // its other elements
};

std::string ul(std::uint16_t group, std::uint16_t elem, std::uint32_t value) {
    std::string v(4, '\0');
    for (int i = 0; i < 4; ++i) v[i] = static_cast<char>(value >> (8 * i));
    return element(group, elem, "UL", v);
}

std::string padded(std::string v) {
    if (v.size() % 2) v += ' ';
    return v;
}

std::string linked_dicomdir(const std::vector<LinkedRecord>& records, int root) {
    const std::size_t start = file_bytes("").size() + 12 /* root offset */ + 12 /* sequence header */;
    std::vector<std::string> bodies;
    std::vector<std::uint32_t> at;
    std::size_t offset = start;
    const auto body = [&](const LinkedRecord& r, const std::vector<std::uint32_t>& where) {
        const auto to = [&](int i) { return i < 0 || where.empty() ? 0u : where[static_cast<std::size_t>(i)]; };
        return ul(0x0004, 0x1400, to(r.next)) + ul(0x0004, 0x1420, to(r.lower)) +
               element(0x0004, 0x1430, "CS", padded(r.type)) + r.body;
    };
    for (const auto& r : records) {
        at.push_back(static_cast<std::uint32_t>(offset));
        offset += 8 + body(r, {}).size();
    }
    std::string items;
    for (const auto& r : records) {
        const std::string b = body(r, at);
        std::string head("\xFE\xFF\x00\xE0", 4);
        for (int i = 0; i < 4; ++i) head += static_cast<char>(b.size() >> (8 * i));
        items += head + b;
    }
    return file_bytes(ul(0x0004, 0x1200, at.at(static_cast<std::size_t>(root))) +
                      std::string("\x04\x00\x20\x12SQ\0\0\xFF\xFF\xFF\xFF", 12) + items +
                      std::string("\xFE\xFF\xDD\xE0\0\0\0\0", 8));
}

std::string image_body(const std::string& file, const std::string& instance) {
    return element(0x0004, 0x1500, "CS", padded(file)) + element(0x0004, 0x1511, "UI", padded(instance));
}

// Offsets that loop (a record its own next, a child leading back to its
// patient) end, and records no offset leads to take the facts of the
// records stored before them: every file record is listed once.
TEST(MediaFiles, DicomdirOffsetsThatLoopEnd) {
    const std::vector<LinkedRecord> records = {
        {"PATIENT", 0, 1, element(0x0010, 0x0010, "PN", "A^A ")},
        {"STUDY", 0, 2, element(0x0020, 0x000D, "UI", padded("1.1"))},
        {"IMAGE", 2, 0, image_body("A", "1.1.1")},
        {"PATIENT", -1, 4, element(0x0010, 0x0010, "PN", "B^B ")},
        {"STUDY", -1, 5, element(0x0020, 0x000D, "UI", padded("2.1"))},
        {"IMAGE", 5, -1, image_body("B", "2.1.1")},
    };
    const auto read = read_dicomdir_bytes(bytes(linked_dicomdir(records, 0)));
    ASSERT_TRUE(read) << read.error();
    ASSERT_EQ(read->size(), 2u);
    EXPECT_EQ((*read)[0].file_id, std::vector<std::string>{"A"});
    EXPECT_EQ((*read)[0].facts.patient_name, "A^A");
    EXPECT_EQ((*read)[0].facts.study_instance_uid, "1.1");
    EXPECT_EQ((*read)[1].facts.patient_name, "B^B");
    EXPECT_EQ((*read)[1].facts.study_instance_uid, "2.1");
    EXPECT_EQ((*read)[1].facts.sop_instance_uid, "2.1.1");
}

// A medium of 20,000 images in one series: every record, with its study.
TEST(MediaFiles, DicomdirOf20000Records) {
    std::vector<LinkedRecord> records = {{"PATIENT", -1, 1, element(0x0010, 0x0020, "LO", "P1")},
                                         {"STUDY", -1, 2, element(0x0020, 0x000D, "UI", padded("1.2"))},
                                         {"SERIES", -1, 3, element(0x0008, 0x0060, "CS", "CT")}};
    for (int i = 0; i < 20000; ++i) {
        records.push_back({"IMAGE", i + 1 < 20000 ? 4 + i : -1, -1,
                           image_body("IMG\\" + std::to_string(i), "1.2.3." + std::to_string(i))});
    }
    const auto read = read_dicomdir_bytes(bytes(linked_dicomdir(records, 0)));
    ASSERT_TRUE(read) << read.error();
    ASSERT_EQ(read->size(), 20000u);
    EXPECT_EQ(read->back().file_id, (std::vector<std::string>{"IMG", "19999"}));
    EXPECT_EQ(read->back().facts.patient_id, "P1");
    EXPECT_EQ(read->back().facts.study_instance_uid, "1.2");
    EXPECT_EQ(read->back().facts.modality, "CT");
}

}  // namespace
}  // namespace qz::dicom
