// SHA-256 through the system's own cryptography (OpenSSL's libcrypto on
// Linux, CNG on Windows): a file's bytes hashed on one reading are checked
// against another reading of the same file.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <span>

namespace qz::platform {

using Digest = std::array<std::uint8_t, 32>;

class Sha256 {
public:
    Sha256();
    Sha256(Sha256&&) noexcept;
    Sha256& operator=(Sha256&&) noexcept;
    Sha256(const Sha256&) = delete;
    Sha256& operator=(const Sha256&) = delete;
    ~Sha256();

    void update(std::span<const std::uint8_t> bytes);
    // The digest of everything given since construction; the object then
    // starts again from nothing.
    [[nodiscard]] Digest finish();

private:
    struct State;
    std::unique_ptr<State> state_;
};

}  // namespace qz::platform
