#include "identity/commands.h"

#include "app_handle.h"
#include "crypto/hex.h"
#include "files/picked.h"
#include "identity/credential.h"
#include "identity/state.h"
#include "identity/storage.h"
#include "../state.h"  // the registry of managed state, not identity/state.h

#include <optional>
#include <string>

namespace identity {
namespace {

ProfileKind profile_kind(const AppHandle& app) {
    if (storage::load_username(app)) return ProfileKind::Derived;
    if (storage::encrypted_identity_exists(app)) return ProfileKind::KeyFile;
    if (storage::plaintext_identity_exists(app)) return ProfileKind::Plaintext;
    return ProfileKind::Empty;
}

// "username.txt" is read back trimmed, so a name is derived from in its
// trimmed form too: a name with white space at either end would otherwise
// give an identity that the stored name can never unlock again.
std::string as_stored(const std::string& username) { return std::string(storage::trim_whitespace(username)); }

std::optional<std::string> given_username(const std::optional<std::string>& username) {
    if (!username) return std::nullopt;
    return as_stored(*username);
}

// Puts a new identity in place of the one held (which is wiped).
Outcome install(IdentityState& state, Identity id) {
    auto lock = state.inner.lock();
    if (!lock) return fail(lock.error());
    **lock = std::move(id);
    return Json(nullptr);
}

// When a user name and password derive the very key of a key-file profile,
// the profile becomes a derived one (user name and verifier, no key file).
std::expected<void, std::string> convert_if_same(const AppHandle& app, const Identity& loaded,
                                                 const std::string& username, const std::string& password) {
    TRY(derived, credential::derive_identity(username, password));
    if (derived.verifying_key != loaded.verifying_key) return {};
    TRY_VOID(storage::save_derived_profile(app, username, loaded, std::nullopt));
    storage::remove_encrypted_identity(app);
    return {};
}

Outcome has_identity(Ctx& ctx) { return Json(profile_kind(ctx.app) != ProfileKind::Empty); }

Outcome has_stored_username(Ctx& ctx) { return Json(storage::load_username(ctx.app).has_value()); }

Outcome needs_migration(Ctx& ctx) { return Json(profile_kind(ctx.app) == ProfileKind::Plaintext); }

Outcome is_unlocked(Ctx& ctx) {
    STATE(state, IdentityState, "state");
    auto lock = state->inner.lock();
    if (!lock) return fail(lock.error());
    return Json((*lock)->has_value());
}

Outcome setup_identity(Ctx& ctx) {
    STATE(state, IdentityState, "state");
    TRY(username, ctx.args.str("username"));
    TRY(password, ctx.args.str("password"));
    TRY(display_name, ctx.args.str("displayName"));
    const std::string name = as_stored(username);
    TRY(id, credential::derive_identity(name, password));
    TRY_VOID(storage::save_derived_profile(ctx.app, name, id, display_name));
    return install(*state, std::move(id));
}

Outcome unlock_identity(Ctx& ctx) {
    STATE(state, IdentityState, "state");
    TRY(password, ctx.args.str("password"));
    TRY(username_arg, ctx.args.opt_str("username"));
    const auto username = given_username(username_arg);

    if (auto stored = storage::load_username(ctx.app)) {
        TRY(id, credential::derive_identity(username ? *username : *stored, password));
        TRY(matches, storage::verify_identity(ctx.app, id));
        if (!matches) return fail("Wrong password");
        if (username && *username != *stored) return fail("Wrong username");
        return install(*state, std::move(id));
    }
    if (storage::encrypted_identity_exists(ctx.app)) {
        TRY(id, storage::load_identity_encrypted(ctx.app, password));
        if (username) TRY_VOID(convert_if_same(ctx.app, id, *username, password));
        return install(*state, std::move(id));
    }
    return fail("No identity found");
}

Outcome migrate_identity(Ctx& ctx) {
    STATE(state, IdentityState, "state");
    TRY(password, ctx.args.str("password"));
    TRY(username_arg, ctx.args.opt_str("username"));
    const auto username = given_username(username_arg);
    TRY(id, storage::migrate_plaintext_identity(ctx.app, password));
    if (username) TRY_VOID(convert_if_same(ctx.app, id, *username, password));
    return install(*state, std::move(id));
}

Outcome lock_identity(Ctx& ctx) {
    STATE(state, IdentityState, "state");
    STATE(picked, PickedPaths, "picked");
    auto lock = state->inner.lock();
    if (!lock) return fail(lock.error());
    (*lock)->reset();
    // Still under the identity lock: nothing granted before the lock stays
    // readable after it.
    picked->clear();
    return Json(nullptr);
}

Outcome reset_identity(Ctx& ctx) {
    STATE(state, IdentityState, "state");
    storage::clear_all_identity_files(ctx.app);
    auto lock = state->inner.lock();
    if (!lock) return fail(lock.error());
    (*lock)->reset();
    return Json(nullptr);
}

Outcome rotate_identity(Ctx& ctx) {
    STATE(state, IdentityState, "state");
    TRY(current_password, ctx.args.str("currentPassword"));
    TRY(new_username_arg, ctx.args.str("newUsername"));
    TRY(new_password, ctx.args.str("newPassword"));
    const std::string new_username = as_stored(new_username_arg);

    // Held until the new identity is in place: both Argon2id runs and the
    // file writes happen under it.
    auto lock = state->inner.lock();
    if (!lock) return fail(lock.error());
    if (!(*lock)->has_value()) return fail("Not unlocked");
    const Identity& old = ***lock;

    // The current password must open this very identity, whichever kind of
    // profile holds it.
    if (auto stored = storage::load_username(ctx.app)) {
        TRY(check, credential::derive_identity(*stored, current_password));
        if (check.verifying_key != old.verifying_key) return fail("Wrong password");
    } else if (storage::encrypted_identity_exists(ctx.app)) {
        TRY(check, storage::load_identity_encrypted(ctx.app, current_password));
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

    TRY_VOID(storage::save_derived_profile(ctx.app, new_username, fresh, std::nullopt));
    storage::remove_encrypted_identity(ctx.app);
    **lock = std::move(fresh);
    return result;
}

Outcome get_identity_info(Ctx& ctx) {
    STATE(state, IdentityState, "state");
    auto lock = state->inner.lock();
    if (!lock) return fail(lock.error());
    if (!(*lock)->has_value()) return fail("No identity loaded");
    const std::string key = (**lock)->peer_id();
    Json info = Json::object();
    info["public_key"] = key;
    info["fingerprint"] = key.substr(key.size() - 6);
    info["display_name"] = storage::load_display_name(ctx.app).value_or("");
    return info;
}

Outcome update_display_name(Ctx& ctx) {
    TRY(display_name, ctx.args.str("displayName"));
    TRY_VOID(storage::save_display_name(ctx.app, display_name));
    return Json(nullptr);
}

}  // namespace

std::vector<Command> commands() {
    return {
        {"has_identity", Mode::Sync, has_identity},
        {"has_stored_username", Mode::Sync, has_stored_username},
        {"needs_migration", Mode::Sync, needs_migration},
        {"is_unlocked", Mode::Sync, is_unlocked},
        {"setup_identity", Mode::Sync, setup_identity},
        {"unlock_identity", Mode::Sync, unlock_identity},
        {"migrate_identity", Mode::Sync, migrate_identity},
        {"lock_identity", Mode::Sync, lock_identity},
        {"reset_identity", Mode::Sync, reset_identity},
        {"rotate_identity", Mode::Sync, rotate_identity},
        {"get_identity_info", Mode::Sync, get_identity_info},
        {"update_display_name", Mode::Sync, update_display_name},
    };
}
}  // namespace identity
