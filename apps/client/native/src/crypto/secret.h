// Fixed-size key material that is overwritten with zeros when released.
#pragma once

#include <sodium.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <utility>

namespace crypto {

// libsodium's one-time set-up (thread-safe, idempotent); called before the
// first use of its random source or its selected implementations.
inline void sodium_ready() {
    static const int r = sodium_init();
    (void)r;
}

template <size_t N>
struct Secret {
    std::array<uint8_t, N> bytes{};

    Secret() = default;
    explicit Secret(const uint8_t* p) {
        for (size_t i = 0; i < N; ++i) bytes[i] = p[i];
    }
    Secret(const Secret& o) : bytes(o.bytes) {}
    Secret& operator=(const Secret& o) {
        bytes = o.bytes;
        return *this;
    }
    Secret(Secret&& o) noexcept : bytes(o.bytes) { o.wipe(); }
    Secret& operator=(Secret&& o) noexcept {
        if (this != &o) {
            bytes = o.bytes;
            o.wipe();
        }
        return *this;
    }
    ~Secret() { wipe(); }

    void wipe() { sodium_memzero(bytes.data(), N); }
    uint8_t* data() { return bytes.data(); }
    const uint8_t* data() const { return bytes.data(); }
    static constexpr size_t size() { return N; }
};

using Key32 = Secret<32>;

}  // namespace crypto
