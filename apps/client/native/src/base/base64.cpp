#include "base/base64.h"

#include <sodium.h>

#include <optional>

namespace base64 {
namespace {

bool in_alphabet(unsigned char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' || c == '/';
}

std::string invalid_symbol(const char* what, unsigned char byte, size_t offset) {
    return std::string("Invalid ") + what + std::to_string(byte) + ", offset " + std::to_string(offset) + ".";
}

// The reason a text is refused, found before the codec sees it: libsodium
// only says that it stopped, not why.
std::optional<std::string> refusal(std::string_view in) {
    size_t pad = 0;
    while (pad < 2 && pad < in.size() && in[in.size() - 1 - pad] == '=') ++pad;
    const size_t body = in.size() - pad;
    for (size_t i = 0; i < body; ++i) {
        auto c = static_cast<unsigned char>(in[i]);
        if (!in_alphabet(c)) return invalid_symbol("symbol ", c, i);
    }
    if (in.size() % 4 != 0) {
        if (in.size() % 4 == 1 && pad == 0) return "Invalid input length.";
        return "Invalid padding";
    }
    // Padding must be exactly what the last group needs.
    if (pad > 0 && body % 4 == 1) return "Invalid padding";
    return std::nullopt;
}

}  // namespace

std::string encode(std::string_view bytes) {
    std::string out(sodium_base64_encoded_len(bytes.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
    sodium_bin2base64(out.data(), out.size(), reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(),
                      sodium_base64_VARIANT_ORIGINAL);
    out.resize(out.size() - 1);  // the terminating NUL
    return out;
}

Result<std::string> decode(std::string_view in) {
    if (auto why = refusal(in)) return fail(*why);
    std::string out(in.size() / 4 * 3, '\0');
    size_t len = 0;
    if (sodium_base642bin(reinterpret_cast<unsigned char*>(out.data()), out.size(), in.data(), in.size(), nullptr,
                          &len, nullptr, sodium_base64_VARIANT_ORIGINAL) != 0) {
        // The only fault left: bits set below the last symbol's value.
        size_t last = in.find('=');
        last = (last == std::string_view::npos ? in.size() : last) - 1;
        return fail(invalid_symbol("last symbol ", static_cast<unsigned char>(in[last]), last));
    }
    out.resize(len);
    return out;
}

}  // namespace base64
