#include "identity/commands.h"

#include "app_handle.h"
#include "base/hex.h"
#include "base/utf8.h"
#include "identity/credential.h"
#include "identity/state.h"
#include "identity/storage.h"

#include <optional>
#include <string>

namespace identity {
namespace {

Result<ProfileKind> profile_kind(const AppHandle& app) {
    TRY(username, storage::load_username(app));
    if (username) return ProfileKind::Derived;
    if (storage::encrypted_identity_exists(app)) return ProfileKind::KeyFile;
    if (storage::plaintext_identity_exists(app)) return ProfileKind::Plaintext;
    return ProfileKind::Empty;
}

// "username.txt" is read back trimmed, so a name is derived from in its
// trimmed form too: a name with white space at either end would otherwise
// give an identity that the stored name can never unlock again.
std::string as_stored(const std::string& username) { return std::string(utf8::trim(username)); }

std::optional<std::string> given_username(const std::optional<std::string>& username) {
    if (!username) return std::nullopt;
    return as_stored(*username);
}

// Puts a new identity in place of the one held (which is wiped), and keeps
// its peer id for the unlock screen: a failed write of that file costs only
// the short id there, so it does not fail the unlock.
Result<Json> install(const AppHandle& app, IdentityState& state, Identity id) {
    (void)storage::save_public_key(app, id);
    auto lock = state.inner.lock();
    if (!lock) return fail(lock.error());
    **lock = std::move(id);
    return Json(nullptr);
}

// When a user name and password derive the very key of a key-file profile,
// the profile becomes a derived one (user name and verifier, no key file).
Result<void> convert_if_same(const AppHandle& app, const Identity& loaded,
                                                 const std::string& username, const std::string& password) {
    TRY(derived, credential::derive_identity(username, password));
    if (derived.verifying_key != loaded.verifying_key) return {};
    return storage::save_derived_profile(app, username, loaded, std::nullopt, storage::KeyFile::Remove);
}

Result<Json> has_identity(AppHandle& app) {
    TRY(kind, profile_kind(app));
    return Json(kind != ProfileKind::Empty);
}

Result<Json> has_stored_username(AppHandle& app) {
    TRY(username, storage::load_username(app));
    return Json(username.has_value());
}

// Whose identity the profile holds, before it is unlocked: the display name
// and the short id (the last six digits of the peer id, as get_identity_info
// gives them), each null when the profile does not tell.
Result<Json> get_stored_identity(AppHandle& app) {
    TRY(kind, profile_kind(app));
    if (kind == ProfileKind::Empty) return Json{{"display_name", nullptr}, {"fingerprint", nullptr}};
    Json out = Json::object();
    TRY(name, storage::load_display_name(app));
    out["display_name"] = name && !name->empty() ? Json(*name) : Json(nullptr);
    TRY(key, storage::load_public_key(app));
    out["fingerprint"] = key ? Json(key->substr(key->size() - 6)) : Json(nullptr);
    return out;
}

Result<Json> needs_migration(AppHandle& app) {
    TRY(kind, profile_kind(app));
    return Json(kind == ProfileKind::Plaintext);
}

Result<Json> is_unlocked(std::shared_ptr<IdentityState> state) {
    auto lock = state->inner.lock();
    if (!lock) return fail(lock.error());
    return Json((*lock)->has_value());
}

Result<Json> setup_identity(AppHandle& app, std::shared_ptr<IdentityState> state, std::string username,
                            std::string password, std::string display_name) {
    // A second setup would replace the identity (key, user name) without a
    // word; only an empty profile is set up.
    TRY(kind, profile_kind(app));
    if (kind != ProfileKind::Empty) return fail("an identity already exists");
    const std::string name = as_stored(username);
    TRY(id, credential::derive_identity(name, password));
    TRY_VOID(storage::save_derived_profile(app, name, id, display_name));
    return install(app, *state, std::move(id));
}

Result<Json> unlock_identity(AppHandle& app, std::shared_ptr<IdentityState> state, std::string password,
                             std::optional<std::string> username_arg) {
    const auto username = given_username(username_arg);

    TRY(stored, storage::load_username(app));
    if (stored) {
        TRY(id, credential::derive_identity(username ? *username : *stored, password));
        TRY(matches, storage::verify_identity(app, id));
        if (!matches) return fail("Wrong password");
        if (username && *username != *stored) return fail("Wrong username");
        return install(app, *state, std::move(id));
    }
    if (storage::encrypted_identity_exists(app)) {
        TRY(id, storage::load_identity_encrypted(app, password));
        if (username) TRY_VOID(convert_if_same(app, id, *username, password));
        return install(app, *state, std::move(id));
    }
    return fail("No identity found");
}

Result<Json> migrate_identity(AppHandle& app, std::shared_ptr<IdentityState> state, std::string password,
                              std::optional<std::string> username_arg) {
    const auto username = given_username(username_arg);
    TRY(id, storage::migrate_plaintext_identity(app, password));
    if (username) TRY_VOID(convert_if_same(app, id, *username, password));
    return install(app, *state, std::move(id));
}

Result<Json> lock_identity(std::shared_ptr<IdentityState> state) {
    auto lock = state->inner.lock();
    if (!lock) return fail(lock.error());
    (*lock)->reset();
    if (state->on_lock) state->on_lock();
    return Json(nullptr);
}

Result<Json> reset_identity(AppHandle& app, std::shared_ptr<IdentityState> state) {
    storage::clear_all_identity_files(app);
    auto lock = state->inner.lock();
    if (!lock) return fail(lock.error());
    (*lock)->reset();
    return Json(nullptr);
}

Result<Json> rotate_identity(AppHandle& app, std::shared_ptr<IdentityState> state, std::string current_password,
                             std::string new_username_arg, std::string new_password) {
    const std::string new_username = as_stored(new_username_arg);

    // Held until the new identity is in place: both Argon2id runs and the
    // file writes happen under it.
    auto lock = state->inner.lock();
    if (!lock) return fail(lock.error());
    if (!(*lock)->has_value()) return fail("Not unlocked");
    const Identity& old = ***lock;

    // The current password must open this very identity, whichever kind of
    // profile holds it.
    TRY(stored, storage::load_username(app));
    if (stored) {
        TRY(check, credential::derive_identity(*stored, current_password));
        if (check.verifying_key != old.verifying_key) return fail("Wrong password");
    } else if (storage::encrypted_identity_exists(app)) {
        TRY(check, storage::load_identity_encrypted(app, current_password));
        if (check.verifying_key != old.verifying_key) return fail("Wrong password");
    } else {
        return fail("No identity to rotate");
    }

    TRY(fresh, credential::derive_identity(new_username, new_password));
    // The rotation signature covers the 32 raw bytes of the new public key,
    // with no label: the same raw 32-byte form that sign_key_exchange signs
    // for key exchanges and discovery-node challenges. Peers verify these
    // bytes as they are.
    const auto sig = old.sign(fresh.verifying_key.data(), fresh.verifying_key.size());
    Json result = Json::object();
    result["old_public_key"] = old.peer_id();
    result["new_public_key"] = fresh.peer_id();
    result["signature"] = hex::encode(sig.data(), sig.size());

    TRY_VOID(storage::save_derived_profile(app, new_username, fresh, std::nullopt, storage::KeyFile::Remove));
    (void)storage::save_public_key(app, fresh);
    **lock = std::move(fresh);
    return result;
}

Result<Json> get_identity_info(AppHandle& app, std::shared_ptr<IdentityState> state) {
    auto lock = state->inner.lock();
    if (!lock) return fail(lock.error());
    if (!(*lock)->has_value()) return fail("No identity loaded");
    const std::string key = (**lock)->peer_id();
    Json info = Json::object();
    info["public_key"] = key;
    info["fingerprint"] = key.substr(key.size() - 6);
    TRY(name, storage::load_display_name(app));
    info["display_name"] = name.value_or("");
    return info;
}

Result<Json> update_display_name(AppHandle& app, std::string display_name) {
    TRY_VOID(storage::save_display_name(app, display_name));
    return Json(nullptr);
}

}  // namespace

std::vector<Command> commands() {
    return {
        command("has_identity", Mode::Sync, has_identity, in::app()),
        command("has_stored_username", Mode::Sync, has_stored_username, in::app()),
        command("get_stored_identity", Mode::Sync, get_stored_identity, in::app()),
        command("needs_migration", Mode::Sync, needs_migration, in::app()),
        command("is_unlocked", Mode::Sync, is_unlocked, in::state<IdentityState>("state")),
        command("setup_identity", Mode::Sync, setup_identity, in::app(), in::state<IdentityState>("state"),
                in::str("username"), in::str("password"), in::str("displayName")),
        command("unlock_identity", Mode::Sync, unlock_identity, in::app(), in::state<IdentityState>("state"),
                in::str("password"), in::opt_str("username")),
        command("migrate_identity", Mode::Sync, migrate_identity, in::app(), in::state<IdentityState>("state"),
                in::str("password"), in::opt_str("username")),
        command("lock_identity", Mode::Sync, lock_identity, in::state<IdentityState>("state")),
        command("reset_identity", Mode::Sync, reset_identity, in::app(), in::state<IdentityState>("state")),
        command("rotate_identity", Mode::Sync, rotate_identity, in::app(), in::state<IdentityState>("state"),
                in::str("currentPassword"), in::str("newUsername"), in::str("newPassword")),
        command("get_identity_info", Mode::Sync, get_identity_info, in::app(), in::state<IdentityState>("state")),
        command("update_display_name", Mode::Sync, update_display_name, in::app(), in::str("displayName")),
    };
}
}  // namespace identity
