// The updater plugin's client, loaded on first use: the check, and the found
// update's download-and-install. The native side keeps what the check found;
// nothing here names an address.
export async function check(commands) {
  const found = await commands.updaterCheck();
  if (found == null) return null;
  return { ...found, downloadAndInstall: () => commands.updaterDownloadAndInstall() };
}
