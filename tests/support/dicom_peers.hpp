// Real DICOM peers for the tests: DCMTK's storescp and Orthanc on loopback.
#pragma once

#include "support/process.hpp"
#include "support/temp_dir.hpp"

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace qz::test {

// A TCP port on 127.0.0.1 that nothing listens on (at the moment of asking).
[[nodiscard]] std::uint16_t free_port();

// Waits until something accepts connections on 127.0.0.1:port; false when
// `gone` tells first that nothing will (the server ended). Throws when
// nothing listens within a generous limit.
bool wait_for_port(std::uint16_t port, const std::function<bool()>& gone = [] { return false; });

// storescp storing into its own folder; `options` such as "+xa" or "+xi".
class StoreScp {
public:
    explicit StoreScp(const std::vector<std::string>& options = {});
    [[nodiscard]] std::uint16_t port() const { return port_; }
    [[nodiscard]] const std::filesystem::path& folder() const { return dir_.path(); }
    // The files it stored so far.
    [[nodiscard]] std::vector<std::filesystem::path> received() const;

private:
    TempDir dir_;
    std::uint16_t port_;
    std::unique_ptr<BackgroundProcess> process_;
};

// Orthanc with its storage in a temporary folder; its REST API tells what arrived.
class Orthanc {
public:
    Orthanc();
    [[nodiscard]] std::uint16_t dicom_port() const { return dicom_port_; }
    [[nodiscard]] std::uint16_t http_port() const { return http_port_; }
    // GET on the REST API; the body.
    [[nodiscard]] std::string get(const std::string& path) const;

private:
    TempDir dir_;
    std::uint16_t dicom_port_, http_port_;
    std::unique_ptr<BackgroundProcess> process_;
};

}  // namespace qz::test
