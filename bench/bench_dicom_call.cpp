// Runs dicom_send the way the bridge does, for bench/dicom.sh:
//   bench_dicom_call HOST PORT AET FILE...
#include "dicom/storage_sender.hpp"

#include <iostream>
#include <string>

int main(int argc, char** argv) {
    if (argc < 5) {
        std::cerr << "usage: bench_dicom_call HOST PORT AET FILE...\n";
        return 2;
    }
    // Arguments from argv[4] onward become the file list, and the port text goes through std::stoi
    // before the cast; the last field is left empty.
    qz::dicom::DicomSendRequest request{{argv + 4, argv + argc}, argv[3], argv[1],
                                        static_cast<std::uint16_t>(std::stoi(argv[2])), std::nullopt};
    const auto result = qz::dicom::dicom_send(request);
    // An error here means the send as a whole failed, as opposed to single files failing, which
    // are counted in the result instead.
    if (!result) {
        std::cerr << result.error() << "\n";
        return 1;
    }
    std::cout << result->sent << " sent, " << result->failed << " failed\n";
    for (const auto& e : result->errors) std::cerr << e << "\n";
    // A send that reached the peer but had any failed file still exits 1, so the script can tell a
    // partial send from a full one.
    return result->failed == 0 ? 0 : 1;
}
