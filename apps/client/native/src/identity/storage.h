// The identity files of the profile directory (profile/directory.h).
//
//   username.txt       the user name (UTF-8, no newline); read trimmed
//   identity.verifier  hex SHA-256 of the Ed25519 public key
//   display_name.txt   the display name, read untrimmed
//   identity.key.enc   the password-encrypted seed (see credential.h)
//   identity.key       legacy: the 32-byte seed in plain, never written
//   identity.pub       the peer id (hex public key) last unlocked here, for
//                      the unlock screen to say whose identity it unlocks
//
// Every file is written whole through a temporary file in the same folder
// (mode 0600, flushed to disk, then renamed over the old name), so a failed
// write leaves the earlier content in place. Writes of several files go
// through a staged set (identity/file_set.h): "NAME.staged" files and the
// marker "identity.pending" exist only while one is under way.
#pragma once

#include "base/result.h"
#include "identity/file_set.h"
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
inline constexpr const char* kPublicKeyFile = "identity.pub";

// The readers of the optional files (user name, display name, public key)
// give absent for a file that is missing or unreadable, and an error that
// names the file for one that is not a regular file or is larger than the
// file can be. The writers of names refuse one longer than 4096 bytes.
Result<std::optional<std::string>> load_username(const AppHandle& app);
Result<void> save_username(const AppHandle& app, const std::string& username);
std::string verifier(const Identity& id);
Result<void> save_verifier(const AppHandle& app, const Identity& id);
Result<bool> verify_identity(const AppHandle& app, const Identity& id);
Result<std::optional<std::string>> load_display_name(const AppHandle& app);
Result<void> save_display_name(const AppHandle& app, const std::string& name);
// The peer id of the identity, kept beside the verifier; read back only as
// 64 hex digits, and only when a verifier present matches it.
Result<void> save_public_key(const AppHandle& app, const Identity& id);
Result<std::optional<std::string>> load_public_key(const AppHandle& app);

// What a derived profile written in place of a key-file one does with
// "identity.key.enc".
enum class KeyFile { Keep, Remove };

// Writes the files of a derived profile as one set (identity/file_set.h):
// a kill at any point leaves the earlier profile or the new one, never a
// user name paired with another identity's verifier. The user name, which
// decides the profile's kind, is put in place last.
Result<void> save_derived_profile(const AppHandle& app, const std::string& username, const Identity& id,
                                  const std::optional<std::string>& display_name, KeyFile key_file = KeyFile::Keep,
                                  const file_set::StepHook& hook = {});

Result<Identity> load_identity_encrypted(const AppHandle& app, const std::string& password);
// Never replaces an existing key file: it may hold an identity that no
// other file can restore.
Result<void> save_identity_encrypted(const AppHandle& app, const Identity& id,
                                                         const std::string& password);
bool encrypted_identity_exists(const AppHandle& app);
bool plaintext_identity_exists(const AppHandle& app);
void clear_all_identity_files(const AppHandle& app);
// Converts the legacy plain key file into the encrypted one; refuses when
// "identity.key.enc" already exists. The plain key is removed only after
// the new key file has been read back and opened with the password, and
// the two changes are one set: a kill leaves the plain key or the key file.
Result<Identity> migrate_plaintext_identity(const AppHandle& app, const std::string& password,
                                            const file_set::StepHook& hook = {});
// Finishes or drops an identity write that a kill interrupted; run at start
// before any identity file is read.
void settle_identity_files(const AppHandle& app);
}  // namespace storage
