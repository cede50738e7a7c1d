// Shared folders: the records of which folder is shared with which peer,
// and the guarded access of a granted peer to a share's contents, checked
// against the grant table again and confined to the share's root.
#pragma once

#include "base/result.h"
#include "command.h"

#include <string>
#include <vector>

struct DbState;
struct IdentityState;

namespace files::shares {

inline constexpr size_t kTextLimit = 262144;

// A listing is cut to what one answer on a peer link carries (a message of
// 256 KiB at most): the first entries in listing order, at most this many
// and this many bytes of their JSON, leaving room for the answer around
// them. A folder of any size costs one pass and this much memory.
// share_list_dir answers {entries, omitted}: the entries kept, and how many
// more the folder holds that would have been listed.
inline constexpr size_t kListEntries = 4096;
inline constexpr size_t kListBytes = 240 * 1024;

// Accepts a relative "/"-separated path of plain, visible names ("." parts
// are skipped); refuses "..", an absolute path and any hidden name.
Result<std::string> safe_rel(const std::string& rel_path);

// The root folder of the share when the peer holds a grant on it. A grant
// counts for the user's own devices (the identity's own peer id) and for an
// accepted contact that is not blocked, never for a peer the user removed,
// blocked or has not accepted, whatever grant row was left behind.
Result<std::string> share_root_for_peer(DbState& db, IdentityState& identity, const std::string& share_id,
                                        const std::string& peer_id);

// db_add_share, db_get_shares, db_remove_share, db_grant_share_access,
// db_revoke_share_access, db_get_share_grants, share_list_dir,
// share_read_text, share_resolve_file.
std::vector<Command> commands();

}  // namespace files::shares
