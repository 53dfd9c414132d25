/*
 * SHA-256 through Windows CNG. A single algorithm provider is opened for the whole process with
 * the reusable flag, and each Sha256 owns a hash object created from that provider. Bytes are fed
 * in pieces that a ULONG can count, and finish writes the 32 digest bytes. Any failed call prints
 * a message and aborts.
 */
#include "platform/digest.hpp"

#include "platform/win32.hpp"

#include <bcrypt.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <limits>

namespace qz::platform {

struct Sha256::State {
    BCRYPT_HASH_HANDLE hash = nullptr;
};

namespace {

[[noreturn]] void broken(const char* what) {
    std::fprintf(stderr, "fatal: SHA-256 %s failed\n", what);
    std::abort();
}

// One provider for the process: opening it is costly, and a reusable hash
// object starts again from nothing after each digest.
BCRYPT_ALG_HANDLE provider() {
    // A function-local static is set up once, on first use, even with several threads calling at
    // the same time.
    static const BCRYPT_ALG_HANDLE handle = [] {
        BCRYPT_ALG_HANDLE h = nullptr;
        if (!BCRYPT_SUCCESS(BCryptOpenAlgorithmProvider(&h, BCRYPT_SHA256_ALGORITHM, nullptr,
                                                        BCRYPT_HASH_REUSABLE_FLAG))) {
            broken("set-up");
        }
        return h;
    }();
    return handle;
}

}  // namespace

Sha256::Sha256() : state_(std::make_unique<State>()) {
    if (!BCRYPT_SUCCESS(BCryptCreateHash(provider(), &state_->hash, nullptr, 0, nullptr, 0, BCRYPT_HASH_REUSABLE_FLAG))) {
        broken("set-up");
    }
}

Sha256::Sha256(Sha256&&) noexcept = default;
Sha256& Sha256::operator=(Sha256&&) noexcept = default;

Sha256::~Sha256() {
    // A moved-from object has a null state_, so it is checked before the handle.
    if (state_ && state_->hash) BCryptDestroyHash(state_->hash);
}

void Sha256::update(std::span<const std::uint8_t> bytes) {
    while (!bytes.empty()) {
        // BCryptHashData counts bytes in a ULONG, so a larger span goes through in pieces of at
        // most 4294967295 bytes. For example, 5 GiB goes as one full piece and then the remaining
        // 1073741825 bytes.
        const std::size_t n = std::min<std::size_t>(bytes.size(), std::numeric_limits<ULONG>::max());
        // The parameter is declared non-const, but the input bytes are only read.
        if (!BCRYPT_SUCCESS(BCryptHashData(state_->hash, const_cast<PUCHAR>(bytes.data()), static_cast<ULONG>(n), 0))) {
            broken("update");
        }
        bytes = bytes.subspan(n);
    }
}

Digest Sha256::finish() {
    Digest digest{};
    // The hash object was created reusable, so finishing it also resets it to empty, which is how
    // finish starts again.
    if (!BCRYPT_SUCCESS(BCryptFinishHash(state_->hash, digest.data(), static_cast<ULONG>(digest.size()), 0))) {
        broken("final");
    }
    return digest;
}

}  // namespace qz::platform
