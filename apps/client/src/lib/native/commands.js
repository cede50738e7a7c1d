// The one door to the native core: one async function per native command,
// named in camelCase after it ("db_mark_delivered" -> dbMarkDelivered,
// "plugin:notification|notify" -> notificationNotify). Each takes one object
// with the command's own argument keys and sends exactly those keys; commands
// without arguments take nothing. The result is the command's JSON value; a
// failure is a rejection with the command's error text. A contract test holds
// this list against the native command table, name by name and key by key.
import { invoke as bridgeInvoke, invokeChunk as bridgeInvokeChunk } from './invoke.js';

function pick(args, keys) {
  const out = {};
  for (const key of keys) {
    if (args != null && args[key] !== undefined) out[key] = args[key];
  }
  return out;
}

// `invoke(name, args)` -> promise of the result: the bridge in the app, a fake
// or the headless runner in tests. `invokeChunk` carries the two chunk
// commands where the host keeps their chunk text apart from the call's JSON
// text (the app's bridge); elsewhere they go through `invoke`.
export function createCommands(invoke, invokeChunk = invoke) {
  const command = (name, ...keys) => async (args) => invoke(name, pick(args, keys));
  const chunkCommand = (name, ...keys) => async (args) => invokeChunk(name, pick(args, keys));
  return Object.freeze({
    // Identity and profile
    hasIdentity: command('has_identity'),
    hasStoredUsername: command('has_stored_username'),
    getStoredIdentity: command('get_stored_identity'),
    needsMigration: command('needs_migration'),
    isUnlocked: command('is_unlocked'),
    setupIdentity: command('setup_identity', 'username', 'password', 'displayName'),
    unlockIdentity: command('unlock_identity', 'password', 'username'),
    migrateIdentity: command('migrate_identity', 'password', 'username'),
    lockIdentity: command('lock_identity'),
    resetIdentity: command('reset_identity'),
    rotateIdentity: command('rotate_identity', 'currentPassword', 'newUsername', 'newPassword'),
    getIdentityInfo: command('get_identity_info'),
    updateDisplayName: command('update_display_name', 'displayName'),

    // Keys, signatures and encryption
    getX25519PublicKey: command('get_x25519_public_key'),
    encryptForPeer: command('encrypt_for_peer', 'remoteX25519PublicHex', 'remotePeerId', 'plaintext'),
    decryptFromPeer: command('decrypt_from_peer', 'remoteX25519PublicHex', 'remotePeerId', 'ciphertextHex'),
    decryptOwnForPeer: command('decrypt_own_for_peer', 'remoteX25519PublicHex', 'remotePeerId', 'ciphertextHex'),
    signKeyExchange: command('sign_key_exchange', 'x25519PublicHex'),
    verifyKeyExchange: command('verify_key_exchange', 'senderEd25519PubHex', 'x25519PublicHex', 'signatureHex'),
    x25519PublicKeyOfPeer: command('x25519_public_key_of_peer', 'peerId'),
    signOwnerClaim: command('sign_owner_claim', 'agentPeerId', 'nonce'),
    encryptGroupMessage: command('encrypt_group_message', 'keyHex', 'plaintext'),
    decryptGroupMessage: command('decrypt_group_message', 'keyHex', 'ciphertextHex'),
    encryptAtRest: command('encrypt_at_rest', 'plaintextHex'),
    decryptAtRest: command('decrypt_at_rest', 'ciphertextHex'),

    // Messages
    dbAddMessage: command('db_add_message', 'message'),
    dbGetAllMessages: command('db_get_all_messages'),
    dbGetMessages: command('db_get_messages', 'peerId1', 'peerId2'),
    dbGetMessagesSince: command('db_get_messages_since', 'lastId'),
    dbGetMessagesByIds: command('db_get_messages_by_ids', 'ids'),
    dbGetUnreadableMessageIds: command('db_get_unreadable_message_ids', 'ids'),
    dbGetMissingMessages: command('db_get_missing_messages', 'peerId1', 'peerId2', 'knownIds'),
    dbGetMessageIds: command('db_get_message_ids', 'peerId1', 'peerId2'),
    dbGetPeerIdsWithMessages: command('db_get_peer_ids_with_messages'),
    dbGetRecentMessages: command('db_get_recent_messages', 'perConversation'),
    dbGetMessagesBefore: command('db_get_messages_before', 'peerId1', 'peerId2', 'beforeId', 'limit'),
    dbGetMessagesAfter: command('db_get_messages_after', 'peerId1', 'peerId2', 'afterId', 'limit'),
    dbGetUndeliveredMessages: command('db_get_undelivered_messages', 'senderPeerId', 'recipientPeerId', 'limit'),
    dbSearchMessages: command('db_search_messages', 'needle', 'beforeId', 'limit'),
    dbMarkDelivered: command('db_mark_delivered', 'id', 'status'),
    dbMarkDeliveredBatch: command('db_mark_delivered_batch', 'ids', 'status'),
    dbEditMessage: command('db_edit_message', 'id', 'newBody', 'encrypted', 'editedAt'),
    dbDeleteSingleMessage: command('db_delete_single_message', 'id', 'senderPeerId'),
    dbDeleteMessagesForPeer: command('db_delete_messages_for_peer', 'peerId1', 'peerId2'),
    dbClearMessages: command('db_clear_messages'),
    dbGetDeletedMessageIds: command('db_get_deleted_message_ids'),
    dbGetDeletedMessages: command('db_get_deleted_messages'),
    dbClearDeletedMessages: command('db_clear_deleted_messages'),
    dbPruneDeletedIds: command('db_prune_deleted_ids', 'maxKeep'),

    // Reactions
    dbAddReaction: command('db_add_reaction', 'messageId', 'emoji', 'peerId'),
    dbRemoveReaction: command('db_remove_reaction', 'messageId', 'emoji', 'peerId'),
    dbGetAllReactions: command('db_get_all_reactions'),

    // Pinned peer keys
    dbSaveKnownKey: command('db_save_known_key', 'peerId', 'x25519Public'),
    dbGetKnownKey: command('db_get_known_key', 'peerId'),
    dbGetAllKnownKeys: command('db_get_all_known_keys'),
    dbUpdateKnownKeyDisplayName: command('db_update_known_key_display_name', 'peerId', 'displayName'),
    dbClearKnownKeys: command('db_clear_known_keys'),

    // Contacts
    dbAddContact: command('db_add_contact', 'peerId', 'displayName', 'status', 'direction'),
    dbGetContacts: command('db_get_contacts'),
    dbRemoveContact: command('db_remove_contact', 'peerId'),
    dbRepairContacts: command('db_repair_contacts'),
    dbUpdateContactStatus: command('db_update_contact_status', 'peerId', 'status'),
    dbUpdateContactDisplayName: command('db_update_contact_display_name', 'peerId', 'displayName'),
    dbMergeSyncedContacts: command('db_merge_synced_contacts', 'contacts', 'tombstones'),
    dbGetContactTombstones: command('db_get_contact_tombstones'),

    // Block list
    dbBlockPeer: command('db_block_peer', 'peerId', 'reason'),
    dbUnblockPeer: command('db_unblock_peer', 'peerId'),
    dbGetBlockedPeers: command('db_get_blocked_peers'),

    // Groups
    dbCreateGroup: command('db_create_group', 'id', 'name', 'members', 'creatorPeerId'),
    dbGetGroups: command('db_get_groups'),
    dbDeleteGroup: command('db_delete_group', 'id'),
    dbRemoveGroupMember: command('db_remove_group_member', 'groupId', 'peerId'),
    dbSaveGroupKey: command('db_save_group_key', 'groupId', 'symmetricKey'),
    dbGetAllGroupKeys: command('db_get_all_group_keys'),
    generateGroupKey: command('generate_group_key'),

    // Settings, crash reports, statistics
    dbGetAppSetting: command('db_get_app_setting', 'key'),
    dbSetAppSetting: command('db_set_app_setting', 'key', 'value'),
    dbGetCrashReportingEnabled: command('db_get_crash_reporting_enabled'),
    dbSetCrashReportingEnabled: command('db_set_crash_reporting_enabled', 'enabled'),
    dbAddCrashReport: command('db_add_crash_report', 'report'),
    dbGetCrashReports: command('db_get_crash_reports'),
    dbClearCrashReports: command('db_clear_crash_reports'),
    dbGetDataStats: command('db_get_data_stats'),
    dbGetMigrationVersion: command('db_get_migration_version'),
    dbBackup: command('db_backup', 'path'),

    // Change feed and sync state
    dbGetChangesSince: command('db_get_changes_since', 'peerSiteId', 'sinceVersion', 'tables'),
    dbGetDbVersion: command('db_get_db_version'),
    dbGetConversationChangesSince: command('db_get_conversation_changes_since', 'peerSiteId', 'sinceVersion', 'localPeerId', 'conversationPeerId'),
    dbApplyChanges: command('db_apply_changes', 'changes', 'purgeScope'),
    dbTakeContactRecords: command('db_take_contact_records', 'records', 'purgeScope'),
    dbGetSiteId: command('db_get_site_id'),
    dbGetCrSyncStates: command('db_get_cr_sync_states'),
    dbSaveCrSyncState: command('db_save_cr_sync_state', 'peerId', 'siteId', 'lastSeenVersion'),

    // Picked paths and local files
    pickFiles: command('pick_files', 'multiple'),
    pickDirectory: command('pick_directory'),
    statFile: command('stat_file', 'path'),
    readFileChunk: chunkCommand('read_file_chunk', 'path', 'offset', 'length'),
    saveFileChunk: chunkCommand('save_file_chunk', 'path', 'chunkBase64', 'append', 'baseDir'),
    saveFile: command('save_file', 'path', 'data', 'baseDir'),
    finishReceivedFile: command('finish_received_file', 'tempPath', 'fileName', 'baseDir'),
    discardReceivedFile: command('discard_received_file', 'tempPath', 'baseDir'),
    listDirectory: command('list_directory', 'path'),
    getDownloadsDir: command('get_downloads_dir'),
    getDefaultSaveDir: command('get_default_save_dir'),
    openContainingFolder: command('open_containing_folder', 'path', 'baseDir'),

    // Shares
    dbAddShare: command('db_add_share', 'id', 'rootPath', 'label'),
    dbGetShares: command('db_get_shares'),
    dbRemoveShare: command('db_remove_share', 'id'),
    dbGrantShareAccess: command('db_grant_share_access', 'shareId', 'peerId', 'perms'),
    dbRevokeShareAccess: command('db_revoke_share_access', 'shareId', 'peerId'),
    dbGetShareGrants: command('db_get_share_grants'),
    shareListDir: command('share_list_dir', 'shareId', 'peerId', 'relPath'),
    shareReadText: command('share_read_text', 'shareId', 'peerId', 'relPath'),
    shareResolveFile: command('share_resolve_file', 'shareId', 'peerId', 'relPath'),

    // Link previews
    fetchLinkPreview: command('fetch_link_preview', 'url'),

    // Native transport and voice
    p2pCreateOffer: command('p2p_create_offer', 'peerId'),
    p2pHandleSignal: command('p2p_handle_signal', 'peerId', 'payload'),
    p2pSend: command('p2p_send', 'peerId', 'data'),
    p2pClose: command('p2p_close', 'peerId'),
    p2pSetIceServers: command('p2p_set_ice_servers', 'servers'),
    voiceStart: command('voice_start', 'peerId'),
    voiceHandleSignal: command('voice_handle_signal', 'peerId', 'payload'),
    voiceStop: command('voice_stop', 'peerId'),
    voiceSetMuted: command('voice_set_muted', 'peerId', 'muted'),
    voiceSetIceServers: command('voice_set_ice_servers', 'servers'),

    // Host plugins
    notificationNotify: command('plugin:notification|notify', 'options'),
    notificationIsPermissionGranted: command('plugin:notification|is_permission_granted'),
    notificationRequestPermission: command('plugin:notification|request_permission'),
    appVersion: command('plugin:app|version'),
    appName: command('plugin:app|name'),
    appIdentifier: command('plugin:app|identifier'),
    updaterCheck: command('plugin:updater|check'),
    updaterDownload: command('plugin:updater|download'),
    updaterInstall: command('plugin:updater|install'),
    updaterDownloadAndInstall: command('plugin:updater|download_and_install'),
    processRestart: command('plugin:process|restart'),
  });
}

// The app's commands, over the host's bridge.
export const commands = createCommands(bridgeInvoke, bridgeInvokeChunk);
