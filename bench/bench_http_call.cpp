// Runs dlx_download_to_file the way the bridge does, for bench/http.sh:
//   bench_http_call URL OUTDIR FILENAME
#include "http/download.hpp"

#include <iostream>

int main(int argc, char** argv) {
    if (argc != 4) {
        std::cerr << "usage: bench_http_call URL OUTDIR FILENAME\n";
        return 2;
    }
    const auto path = qz::http::dlx_download_to_file(argv[1], std::nullopt, argv[2], argv[3]);
    if (!path) {
        std::cerr << path.error() << "\n";
        return 1;
    }
    std::cout << *path << "\n";
    return 0;
}
