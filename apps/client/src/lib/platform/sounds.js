// Message sounds and call ringtones, served with the application's static files.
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

function ignoreRefusal(result) {
  if (result && typeof result.catch === 'function') result.catch(() => {});
}

// `Audio` is the web view's player constructor (absent where there is none);
// `document` answers whether the window has the focus.
export function createSounds({ storage, log, Audio, document }) {
  let messagePlayer = null;
  let ringtone = null;
  let loadGeneration = 0;

  function choice(key, allowed, fallback) {
    const stored = storage.read(key);
    return allowed.includes(stored) ? stored : fallback;
  }

  const getSoundsEnabled = () => storage.read(SOUNDS_KEY) !== 'false';
  const setSoundsEnabled = (on) => storage.write(SOUNDS_KEY, on ? 'true' : 'false');
  const getSoundChoice = () => choice(SOUND_CHOICE_KEY, messageSoundIds, 'pager');
  const getRingIncomingChoice = () => choice(RING_INCOMING_KEY, incomingRingtones.map((r) => r.id), 'incoming-classic');
  const setRingIncomingChoice = (id) => storage.write(RING_INCOMING_KEY, id);
  const getRingOutgoingChoice = () => choice(RING_OUTGOING_KEY, outgoingRingtones.map((r) => r.id), 'outgoing-classic');
  const setRingOutgoingChoice = (id) => storage.write(RING_OUTGOING_KEY, id);

  function makePlayer(url) {
    if (typeof Audio !== 'function') return null;
    try {
      return new Audio(url);
    } catch {
      return null;
    }
  }

  function windowFocused() {
    return typeof document?.hasFocus === 'function' && document.hasFocus();
  }

  function preloadMessageSound() {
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

  function setSoundChoice(id) {
    storage.write(SOUND_CHOICE_KEY, id);
    messagePlayer = null;
    preloadMessageSound();
  }

  function playMessageSound() {
    if (!getSoundsEnabled() || windowFocused() || !messagePlayer) return;
    try {
      messagePlayer.currentTime = 0;
      ignoreRefusal(messagePlayer.play());
    } catch {
      /* a refused playback is not an error */
    }
  }

  function preview(url) {
    const player = makePlayer(url);
    if (!player) return;
    try {
      player.volume = 0.5;
      ignoreRefusal(player.play());
    } catch {
      /* previews are best effort */
    }
  }

  function startRingtone(direction) {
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

  function stopRingtone() {
    if (!ringtone) return;
    try {
      ringtone.pause();
    } catch {
      /* already stopped */
    }
    ringtone = null;
  }

  return {
    preloadMessageSound,
    getSoundsEnabled,
    setSoundsEnabled,
    getSoundChoice,
    setSoundChoice,
    previewMessageSound: (id) => preview(messageSoundUrl(id)),
    getRingIncomingChoice,
    setRingIncomingChoice,
    getRingOutgoingChoice,
    setRingOutgoingChoice,
    previewRingtone: (id) => preview(ringtoneUrl(id)),
    playMessageSound,
    startRingtone,
    stopRingtone,
    isRinging: () => ringtone !== null,
  };
}
