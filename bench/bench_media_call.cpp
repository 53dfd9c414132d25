// Runs one local-media command the way the bridge does, for bench/media.sh:
//   bench_media_call extract ZIP OUTDIR | scan DIR
#include "files/dicom_zip.hpp"
#include "files/media_scan.hpp"

#include <iostream>
#include <string>

int main(int argc, char** argv) {
    const std::string what = argc > 1 ? argv[1] : "";
    if (what == "extract" && argc == 4) {
        auto files = qz::files::extract_dicom_zip(argv[2], argv[3]);
        if (!files) {
            std::cerr << files.error() << "\n";
            return 1;
        }
        std::cout << files->files.size() << " files\n";
        return 0;
    }
    if (what == "scan" && argc == 3) {
        auto found = qz::files::scan_media_for_dicom(argv[2]);
        if (!found) {
            std::cerr << found.error() << "\n";
            return 1;
        }
        std::cout << found->files.size() << " files, " << found->unreadable.size() << " places unreadable\n";
        return 0;
    }
    std::cerr << "usage: bench_media_call extract ZIP OUTDIR | scan DIR\n";
    return 2;
}
