// The process plugin's client, loaded on first use: ends the app and starts
// it again (from the newly installed files after an update).
export function relaunch(commands) {
  return commands.processRestart();
}
