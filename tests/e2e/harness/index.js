// The end-to-end harness: one import for every test file.
//
//   import { enterNetworkNamespace, startNode, startApps, prepareProfile } from './harness/index.js';
//   await enterNetworkNamespace(import.meta.url);   // first, before any test
//
// namespace.js  enterNetworkNamespace, inNetworkNamespace, namespaceAddress, envOutside
//               (and, inside, the file's hard end: file-end.js over started.js,
//               the list of what this process started)
// node.js       startNode, health, waitForHealth
// app.js        startApp, startApps, stopApps, unlock, appOrigin
// profile.js    prepareProfile, runCommands, runUnlocked, tempDir, freePort, freePorts
// conversation.js seedConversation
// page-socket.js openPageSocket, registerFromPage
// egress.js     recordEgress: every packet that tries to leave the namespace
// release.js    startReleaseServer, publishRelease, copyOfTheBuild (the updater)
// wait.js       waitFor, sleep
// notifications.js startNotificationService (a fake desktop notification service)
// media.js     toneFile, fakeMicrophoneEnv (a fake microphone playing a tone)
// process.js   debianPython, lines (a helper program's output, line by line)
export * from './namespace.js';
export * from './node.js';
export * from './app.js';
export * from './profile.js';
export * from './conversation.js';
export * from './page-socket.js';
export * from './wait.js';
export * from './egress.js';
export * from './release.js';
export { appBinary, cmdBinary, nodeBinary, repoRoot } from './paths.js';
export * from './notifications.js';
export * from './media.js';
export * from './process.js';
