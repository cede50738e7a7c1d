/*
 * Turns base64-wrapped key and signature files into fixed-size arrays and checks them with
 * libsodium's Ed25519 functions. The two readers do all the checks of form and length, so the
 * verifying functions work on complete structures. Checking a file starts with the key id and the
 * trusted comment, and the package is opened only after both have passed.
 */
#include "host/minisign.h"

#include "base/base64.h"
#include "base/fd.h"
#include "base/os_error.h"

#include <sodium.h>

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <vector>

namespace minisign {
namespace {

// The lines of a small text file, without their line ends.
std::vector<std::string_view> lines_of(std::string_view text) {
    // The views point into `text`, so the decoded string must outlive them. A final line end adds
    // no empty line: "a\nb\n" gives two lines, not three.
    std::vector<std::string_view> out;
    while (!text.empty()) {
        size_t end = text.find('\n');
        std::string_view line = text.substr(0, end);
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        out.push_back(line);
        if (end == std::string_view::npos) break;
        text.remove_prefix(end + 1);
    }
    return out;
}

// Copies exactly N bytes without looking at the length of `bytes`, so callers check the decoded
// size first.
template <size_t N>
void copy_into(std::array<uint8_t, N>& out, std::string_view bytes) {
    std::memcpy(out.data(), bytes.data(), N);
}

// A whole file mapped for reading; an empty file maps nothing.
class MappedFile {
public:
    ~MappedFile() {
        // `data_` is set only after a successful mapping, so a failed mmap, which leaves `size_`
        // set, unmaps nothing.
        if (data_ && size_) ::munmap(data_, size_);
    }
    Result<void> open(const std::string& path) {
        sys::Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
        if (fd.get() < 0) return fail("cannot read the package: " + os_error(errno));
        struct stat st{};
        if (::fstat(fd.get(), &st) != 0) return fail("cannot read the package: " + os_error(errno));
        size_ = static_cast<size_t>(st.st_size);
        // mmap refuses a length of zero, so an empty file is a success with a null pointer and
        // size 0, and its signature is still checked.
        if (size_ == 0) return {};
        // The mapping stays valid after the descriptor is closed, so only the address and the size
        // need keeping.
        void* p = ::mmap(nullptr, size_, PROT_READ, MAP_PRIVATE, fd.get(), 0);
        if (p == MAP_FAILED) return fail("cannot read the package: " + os_error(errno));
        data_ = p;
        return {};
    }
    const unsigned char* data() const { return static_cast<const unsigned char*>(data_); }
    size_t size() const { return size_; }

private:
    void* data_ = nullptr;
    size_t size_ = 0;
};

}  // namespace

Result<PublicKey> read_public_key(std::string_view encoded) {
    auto file = base64::decode(encoded);
    if (!file) return fail("the updater public key is not base64: " + file.error());
    auto lines = lines_of(*file);
    if (lines.size() < 2 || !lines[0].starts_with("untrusted comment:"))
        return fail("the updater public key is not a minisign public key");
    auto raw = base64::decode(lines[1]);
    // 42 bytes are 2 for the algorithm, 8 for the key id and 32 for the key, which gives the
    // offsets 2 and 10 below.
    if (!raw || raw->size() != 42 || raw->compare(0, 2, "Ed") != 0)
        return fail("the updater public key is not a minisign public key");
    PublicKey key;
    copy_into(key.key_id, std::string_view(*raw).substr(2, 8));
    copy_into(key.key, std::string_view(*raw).substr(10, 32));
    return key;
}

Result<Signature> read_signature(std::string_view encoded) {
    auto file = base64::decode(encoded);
    if (!file) return fail("the update signature is not base64: " + file.error());
    auto lines = lines_of(*file);
    // The trailing space belongs to the prefix. The comment's bytes are signed, so what is stored
    // must start right after it.
    constexpr std::string_view kTrusted = "trusted comment: ";
    if (lines.size() < 4 || !lines[0].starts_with("untrusted comment:") || !lines[2].starts_with(kTrusted))
        return fail("the update signature is not a minisign signature");
    auto raw = base64::decode(lines[1]);
    auto global = base64::decode(lines[3]);
    // 74 bytes are 2 for the algorithm, 8 for the key id and 64 for the signature. The global
    // signature on the fourth line is a bare 64 bytes.
    if (!raw || raw->size() != 74 || !global || global->size() != 64)
        return fail("the update signature is not a minisign signature");
    Signature sig;
    if (raw->compare(0, 2, "ED") == 0) sig.prehashed = true;
    else if (raw->compare(0, 2, "Ed") == 0) sig.prehashed = false;
    else return fail("the update signature uses an unknown algorithm");
    copy_into(sig.key_id, std::string_view(*raw).substr(2, 8));
    copy_into(sig.signature, std::string_view(*raw).substr(10, 64));
    sig.trusted_comment = std::string(lines[2].substr(kTrusted.size()));
    copy_into(sig.global_signature, *global);
    return sig;
}

Result<void> verify_trusted_comment(const PublicKey& key, const Signature& sig) {
    // sodium_init() returns 1 when the library is already set up, so only a negative result is a
    // failure and repeated calls are fine.
    if (sodium_init() < 0) return fail("the signature check could not start");
    if (sig.key_id != key.key_id) return fail("the update was signed with another key");
    // The signed message is the 64 raw signature bytes followed directly by the comment, which
    // ties the comment to this one signature.
    std::string signed_comment(reinterpret_cast<const char*>(sig.signature.data()), sig.signature.size());
    signed_comment += sig.trusted_comment;
    if (crypto_sign_verify_detached(sig.global_signature.data(),
                                    reinterpret_cast<const unsigned char*>(signed_comment.data()),
                                    signed_comment.size(), key.key.data()) != 0)
        return fail("the update's trusted comment does not match its signature");
    return {};
}

Result<void> verify_file(const PublicKey& key, const Signature& sig, const std::string& path) {
    TRY_VOID(verify_trusted_comment(key, sig));
    MappedFile file;
    TRY_VOID(file.open(path));
    int rc;
    if (sig.prehashed) {
        // The maximum is 64 bytes, the BLAKE2b-512 length. The digest length is part of the hash's
        // parameters, so a shorter one would not be a prefix of this digest and would not verify.
        unsigned char digest[crypto_generichash_BYTES_MAX];
        crypto_generichash(digest, sizeof digest, file.data(), file.size(), nullptr, 0);
        rc = crypto_sign_verify_detached(sig.signature.data(), digest, sizeof digest, key.key.data());
    } else {
        rc = crypto_sign_verify_detached(sig.signature.data(), file.data(), file.size(), key.key.data());
    }
    if (rc != 0) return fail("the update's signature does not match the package");
    return {};
}

}  // namespace minisign
