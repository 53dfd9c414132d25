// Runs one local-media command the way the bridge does, for bench/media.sh:
//   bench_media_call extract ZIP OUTDIR | scan DIR | scan-plain DIR | dicomdir FILE
// `scan-plain` is the scan without the DICOM readers: the marker test alone,
// as the scan was before it gave each file's facts.
#include "bridge/media_readers.hpp"
#include "dicom/media_files.hpp"
#include "files/dicom_zip.hpp"
#include "files/media_scan.hpp"

#include <iostream>
#include <string>

int main(int argc, char** argv) {
    const std::string what = argc > 1 ? argv[1] : "";
    if (what == "extract" && argc == 4) {
        auto files = qz::files::extract_dicom_zip(argv[2], argv[3], qz::bridge::media_readers());
        if (!files) {
            std::cerr << files.error() << "\n";
            return 1;
        }
        std::cout << files->files.size() << " files\n";
        return 0;
    }
    if ((what == "scan" || what == "scan-plain") && argc == 3) {
        auto found = qz::files::scan_media_for_dicom(argv[2], what == "scan" ? qz::bridge::media_readers()
                                                                              : qz::files::DicomReaders{});
        if (!found) {
            std::cerr << found.error() << "\n";
            return 1;
        }
        std::size_t named = 0;
        for (const auto& f : found->files) named += f.patient_name.has_value();
        std::cout << found->files.size() << " files (" << named << " with a patient name), "
                  << found->unreadable.size() << " places unreadable\n";
        return 0;
    }
    if (what == "dicomdir" && argc == 3) {
        auto records = qz::dicom::read_dicomdir(argv[2]);
        if (!records) {
            std::cerr << records.error() << "\n";
            return 1;
        }
        std::cout << records->size() << " file records\n";
        return 0;
    }
    std::cerr << "usage: bench_media_call extract ZIP OUTDIR | scan DIR | scan-plain DIR | dicomdir FILE\n";
    return 2;
}
