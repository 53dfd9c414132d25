#include "platform/digest.hpp"

#include <openssl/evp.h>

#include <cstdio>
#include <cstdlib>

namespace qz::platform {

struct Sha256::State {
    EVP_MD_CTX* context = nullptr;
};

namespace {

// A failure here means the library cannot hash at all: no check could be
// trusted, so nothing may go on as if one had been made.
[[noreturn]] void broken(const char* what) {
    std::fprintf(stderr, "fatal: SHA-256 %s failed\n", what);
    std::abort();
}

void start(EVP_MD_CTX* context) {
    if (EVP_DigestInit_ex(context, EVP_sha256(), nullptr) != 1) broken("set-up");
}

}  // namespace

Sha256::Sha256() : state_(std::make_unique<State>()) {
    state_->context = EVP_MD_CTX_new();
    if (!state_->context) broken("set-up");
    start(state_->context);
}

Sha256::Sha256(Sha256&&) noexcept = default;
Sha256& Sha256::operator=(Sha256&&) noexcept = default;

Sha256::~Sha256() {
    if (state_) EVP_MD_CTX_free(state_->context);
}

void Sha256::update(std::span<const std::uint8_t> bytes) {
    if (!bytes.empty() && EVP_DigestUpdate(state_->context, bytes.data(), bytes.size()) != 1) broken("update");
}

Digest Sha256::finish() {
    Digest digest{};
    unsigned int length = 0;
    if (EVP_DigestFinal_ex(state_->context, digest.data(), &length) != 1 || length != digest.size()) broken("final");
    start(state_->context);
    return digest;
}

}  // namespace qz::platform
