// Where received files are saved: the user's own choice, else the native
// default folder (~/tarnwick).
export const saveDirKey = 'tarnwick:save-dir';

export function ownSaveDir(storage) {
  return storage.read(saveDirKey) || null;
}

export function setOwnSaveDir(storage, path) {
  storage.write(saveDirKey, path);
}

export function clearOwnSaveDir(storage) {
  storage.remove(saveDirKey);
}

export async function effectiveSaveDir(storage, commands) {
  return ownSaveDir(storage) ?? commands.getDefaultSaveDir();
}
