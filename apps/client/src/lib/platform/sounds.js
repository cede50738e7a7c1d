// Message sounds and call ringtones, served with the application's static files.
import { log } from './log.js';
import { readKey, writeKey } from './storage.js';

export const SOUNDS_KEY = 'tarnwick:sounds';
export const SOUND_CHOICE_KEY = 'tarnwick:sound-choice';
export const RING_INCOMING_KEY = 'tarnwick:ring-incoming-choice';
export const RING_OUTGOING_KEY = 'tarnwick:ring-outgoing-choice';

export const messageSoundIds = ['pager', 'icq', 'msn-messenger', 'aim', 'aol-mail', 'steam', 'discord'];
export const incomingRingtones = [
  { id: 'incoming-classic', label: 'Classic' },
  { id: 'incoming-iphone', label: 'iPhone' },
];
export const outgoingRingtones = [{ id: 'outgoing-classic', label: 'Classic' }];

export const messageSoundUrl = (id) => `/sounds/messages/${id}.mp3`;
export const ringtoneUrl = (id) => `/sounds/ringtones/${id}.wav`;

function choice(key, allowed, fallback) {
  const stored = readKey(key);
  return allowed.includes(stored) ? stored : fallback;
}

export function getSoundsEnabled() {
  return readKey(SOUNDS_KEY) !== 'false';
}

export function setSoundsEnabled(on) {
  writeKey(SOUNDS_KEY, on ? 'true' : 'false');
}

export function getSoundChoice() {
  return choice(SOUND_CHOICE_KEY, messageSoundIds, 'pager');
}

export function getRingIncomingChoice() {
  return choice(RING_INCOMING_KEY, incomingRingtones.map((r) => r.id), 'incoming-classic');
}

export function setRingIncomingChoice(id) {
  writeKey(RING_INCOMING_KEY, id);
}

export function getRingOutgoingChoice() {
  return choice(RING_OUTGOING_KEY, outgoingRingtones.map((r) => r.id), 'outgoing-classic');
}

export function setRingOutgoingChoice(id) {
  writeKey(RING_OUTGOING_KEY, id);
}

let messagePlayer = null;
let ringtone = null;
let loadGeneration = 0;

function makePlayer(url) {
  if (typeof globalThis.Audio !== 'function') return null;
  try {
    return new globalThis.Audio(url);
  } catch {
    return null;
  }
}

function windowFocused() {
  return typeof document !== 'undefined' && typeof document.hasFocus === 'function' && document.hasFocus();
}

export function preloadMessageSound() {
  const id = getSoundChoice();
  const generation = ++loadGeneration;
  const player = makePlayer(messageSoundUrl(id));
  if (!player) {
    log.dev.info('audio not supported in this environment');
    return;
  }
  player.volume = 0.5;
  player.preload = 'auto';
  player.addEventListener('canplaythrough', () => {
    // A later choice replaced this one while it loaded.
    if (generation === loadGeneration) messagePlayer = player;
  }, { once: true });
  player.addEventListener('error', () => log.dev.info(`notification sound not available: ${id}`), { once: true });
  player.load?.();
}

export function setSoundChoice(id) {
  writeKey(SOUND_CHOICE_KEY, id);
  messagePlayer = null;
  preloadMessageSound();
}

function ignoreRefusal(result) {
  if (result && typeof result.catch === 'function') result.catch(() => {});
}

export function playMessageSound() {
  if (!getSoundsEnabled() || windowFocused() || !messagePlayer) return;
  try {
    messagePlayer.currentTime = 0;
    ignoreRefusal(messagePlayer.play());
  } catch {
    /* a refused playback is not an error */
  }
}

function previewUrl(url) {
  const player = makePlayer(url);
  if (!player) return;
  try {
    player.volume = 0.5;
    ignoreRefusal(player.play());
  } catch {
    /* previews are best effort */
  }
}

export function previewMessageSound(id) {
  previewUrl(messageSoundUrl(id));
}

export function previewRingtone(id) {
  previewUrl(ringtoneUrl(id));
}

export function startRingtone(direction) {
  if (!getSoundsEnabled() || ringtone) return;
  const id = direction === 'incoming' ? getRingIncomingChoice() : getRingOutgoingChoice();
  const player = makePlayer(ringtoneUrl(id));
  if (!player) return;
  player.loop = true;
  ringtone = player;
  try {
    ignoreRefusal(player.play());
  } catch {
    /* a refused playback is not an error */
  }
}

export function stopRingtone() {
  if (!ringtone) return;
  try {
    ringtone.pause();
  } catch {
    /* already stopped */
  }
  ringtone = null;
}

export function isRinging() {
  return ringtone !== null;
}

export function hasMessagePlayerForTests() {
  return messagePlayer !== null;
}

export function resetSoundsForTests() {
  messagePlayer = null;
  ringtone = null;
}
