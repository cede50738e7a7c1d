// Checks a minisign signature of a file against a minisign public key: the
// key id of the signature must be the key's, the signature must verify
// (over the BLAKE2b-512 of the file for "ED", over the file itself for the
// legacy "Ed"), and so must the global signature over the signature and its
// trusted comment.
#pragma once

#include "base/result.h"

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

namespace minisign {

struct PublicKey {
    std::array<uint8_t, 8> key_id;
    std::array<uint8_t, 32> key;
};

// `encoded`: the base64 of a whole public-key file (a comment line, then the
// base64 key line), as the build's updater setting holds it.
Result<PublicKey> read_public_key(std::string_view encoded);

struct Signature {
    bool prehashed;  // "ED": the file's BLAKE2b-512 was signed
    std::array<uint8_t, 8> key_id;
    std::array<uint8_t, 64> signature;
    std::string trusted_comment;
    std::array<uint8_t, 64> global_signature;
};

// `encoded`: the base64 of a whole .minisig file.
Result<Signature> read_signature(std::string_view encoded);

// Verifies the signature's key id and its trusted comment; the file is not
// needed, so a release can be judged by its comment before it is fetched.
Result<void> verify_trusted_comment(const PublicKey& key, const Signature& sig);

// Verifies the trusted comment, then the file at `path` (read once, never
// changed).
Result<void> verify_file(const PublicKey& key, const Signature& sig, const std::string& path);

}  // namespace minisign
