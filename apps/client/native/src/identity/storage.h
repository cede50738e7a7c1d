// The identity files of the profile directory (profile/directory.h).
//
//   username.txt       the user name (UTF-8, no newline); read trimmed
//   identity.verifier  hex SHA-256 of the Ed25519 public key
//   display_name.txt   the display name, read untrimmed
//   identity.key.enc   the password-encrypted seed (see credential.h)
//   identity.key       legacy: the 32-byte seed in plain, never written
//
// Every file is written whole through a temporary file in the same folder
// (mode 0600, flushed to disk, then renamed over the old name), so a failed
// write leaves the earlier content in place.
#pragma once

#include "base/result.h"
#include "identity/state.h"

#include <optional>
#include <string>
#include <string_view>

class AppHandle;

namespace storage {
inline constexpr const char* kUsernameFile = "username.txt";
inline constexpr const char* kVerifierFile = "identity.verifier";
inline constexpr const char* kDisplayNameFile = "display_name.txt";
inline constexpr const char* kEncryptedKeyFile = "identity.key.enc";
inline constexpr const char* kPlainKeyFile = "identity.key";

std::optional<std::string> load_username(const AppHandle& app);
Result<void> save_username(const AppHandle& app, const std::string& username);
std::string verifier(const Identity& id);
Result<void> save_verifier(const AppHandle& app, const Identity& id);
Result<bool> verify_identity(const AppHandle& app, const Identity& id);
std::optional<std::string> load_display_name(const AppHandle& app);
Result<void> save_display_name(const AppHandle& app, const std::string& name);

// Writes the files of a derived profile together: every file is staged
// first, and the user name, which decides the profile's kind, is renamed
// into place last, so a failed write never pairs a new user name with an
// old verifier.
Result<void> save_derived_profile(const AppHandle& app, const std::string& username,
                                                      const Identity& id,
                                                      const std::optional<std::string>& display_name);

Result<Identity> load_identity_encrypted(const AppHandle& app, const std::string& password);
// Never replaces an existing key file: it may hold an identity that no
// other file can restore.
Result<void> save_identity_encrypted(const AppHandle& app, const Identity& id,
                                                         const std::string& password);
bool encrypted_identity_exists(const AppHandle& app);
bool plaintext_identity_exists(const AppHandle& app);
void remove_encrypted_identity(const AppHandle& app);
void clear_all_identity_files(const AppHandle& app);
// Converts the legacy plain key file into the encrypted one; refuses when
// "identity.key.enc" already exists.
Result<Identity> migrate_plaintext_identity(const AppHandle& app, const std::string& password);
}  // namespace storage
