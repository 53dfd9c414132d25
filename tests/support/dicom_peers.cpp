#include "support/dicom_peers.hpp"

#include <arpa/inet.h>
#include <httplib.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <stdexcept>
#include <thread>

namespace qz::test {
namespace fs = std::filesystem;

std::uint16_t free_port() {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    socklen_t len = sizeof addr;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
    ::close(fd);
    return ntohs(addr.sin_port);
}

bool wait_for_port(std::uint16_t port, const std::function<bool()>& gone) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(90);
    while (std::chrono::steady_clock::now() < end) {
        if (gone()) return false;
        const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_port = htons(port);
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        const bool up = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
        ::close(fd);
        if (up) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    throw std::runtime_error("nothing listens on port " + std::to_string(port));
}

StoreScp::StoreScp(const std::vector<std::string>& options) {
    // The port was free when it was chosen; on a busy machine another
    // program's connection may take it before storescp binds it, and
    // storescp ends at once. Then another port is tried.
    for (int attempt = 1;; ++attempt) {
        port_ = free_port();
        std::vector<std::string> args = options;
        args.insert(args.end(), {"--output-directory", dir_.path().string(), std::to_string(port_)});
        process_ = std::make_unique<BackgroundProcess>("/usr/bin/storescp", args, false,
                                                       std::vector<std::string>{"TCP_NODELAY=1"});
        const auto ended = [this] { return process_->wait_exit(std::chrono::seconds(0)).has_value(); };
        if (wait_for_port(port_, ended)) return;
        if (attempt == 5) throw std::runtime_error("storescp ended five times without listening");
    }
}

std::vector<fs::path> StoreScp::received() const {
    std::vector<fs::path> files;
    for (const auto& e : fs::directory_iterator(dir_.path())) files.push_back(e.path());
    return files;
}

Orthanc::Orthanc() : dicom_port_(free_port()), http_port_(free_port()) {
    const fs::path config = dir_.path() / "orthanc.json";
    write_file(config, "{\"Name\":\"test\",\"StorageDirectory\":\"" + (dir_.path() / "db").string() +
                           "\",\"IndexDirectory\":\"" + (dir_.path() / "db").string() +
                           "\",\"HttpPort\":" + std::to_string(http_port_) +
                           ",\"DicomPort\":" + std::to_string(dicom_port_) +
                           ",\"DicomAet\":\"ORTHANC\",\"DicomCheckCalledAet\":false,"
                           "\"RemoteAccessAllowed\":false,\"AuthenticationEnabled\":false,"
                           "\"Plugins\":[],\"HttpServerEnabled\":true}");
    process_ = std::make_unique<BackgroundProcess>("/usr/sbin/Orthanc", std::vector<std::string>{config.string()},
                                                   false);
    wait_for_port(http_port_);
    wait_for_port(dicom_port_);
}

std::string Orthanc::get(const std::string& path) const {
    httplib::Client client("127.0.0.1", http_port_);
    const auto res = client.Get(path.c_str());
    if (!res || res->status != 200) throw std::runtime_error("Orthanc GET " + path + " failed");
    return res->body;
}

}  // namespace qz::test
