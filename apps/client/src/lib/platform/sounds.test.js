import { beforeEach, describe, expect, it } from 'vitest';
import { RING_INCOMING_KEY, SOUNDS_KEY, SOUND_CHOICE_KEY, createSounds } from './sounds.js';
import { createMemoryStorage } from './storage.js';
import { fakeAudioClass, recordingLog } from '../../testing/fakes.js';

let players;
let focused;
let storage;
let log;
let s;

beforeEach(() => {
  const Audio = fakeAudioClass();
  players = Audio.players;
  focused = false;
  storage = createMemoryStorage();
  log = recordingLog();
  s = createSounds({ storage, log, Audio, document: { hasFocus: () => focused } });
});

describe('sound choices', () => {
  it('read an unknown stored id as the default and honour a known one', () => {
    storage.write(SOUND_CHOICE_KEY, 'foghorn');
    expect(s.getSoundChoice()).toBe('pager');
    storage.write(RING_INCOMING_KEY, 'incoming-iphone');
    expect(s.getRingIncomingChoice()).toBe('incoming-iphone');
    expect(s.getRingOutgoingChoice()).toBe('outgoing-classic');
    expect(s.getSoundsEnabled()).toBe(true);
    s.setSoundsEnabled(false);
    expect(storage.read(SOUNDS_KEY)).toBe('false');
  });
});

describe('message sound', () => {
  it('plays the preloaded default from the start when the window is in the background', () => {
    storage.write(SOUND_CHOICE_KEY, 'not-a-sound');
    s.preloadMessageSound();
    expect(players[0].src).toBe('/sounds/messages/pager.mp3');
    expect(players[0].volume).toBe(0.5);
    s.playMessageSound();
    expect(players[0].plays).toBe(0); // not loaded yet
    players[0].fire('canplaythrough');
    s.playMessageSound();
    expect(players[0]).toMatchObject({ plays: 1, currentTime: 0 });
  });

  it('stays silent while the window has the focus or sounds are off', () => {
    s.preloadMessageSound();
    players[0].fire('canplaythrough');
    focused = true;
    s.playMessageSound();
    focused = false;
    s.setSoundsEnabled(false);
    s.playMessageSound();
    expect(players[0].plays).toBe(0);
  });

  it('a new choice replaces the player, and a late load of the old one is ignored', () => {
    s.preloadMessageSound();
    s.setSoundChoice('icq');
    expect(players[1].src).toBe('/sounds/messages/icq.mp3');
    players[0].fire('canplaythrough');
    s.playMessageSound();
    expect([players[0].plays, players[1].plays]).toEqual([0, 0]);
    players[1].fire('canplaythrough');
    s.playMessageSound();
    expect([players[0].plays, players[1].plays]).toEqual([0, 1]);
  });

  it('logs a sound that cannot load, and a page without audio', () => {
    s.preloadMessageSound();
    players[0].fire('error');
    expect(log.lines).toContainEqual(['info', '[dev]', 'notification sound not available: pager']);
    createSounds({ storage, log, Audio: undefined, document: {} }).preloadMessageSound();
    expect(log.lines).toContainEqual(['info', '[dev]', 'audio not supported in this environment']);
  });
});

describe('ringtones', () => {
  it('ring one looping player per call until stopped', () => {
    storage.write(RING_INCOMING_KEY, 'incoming-iphone');
    s.startRingtone('incoming');
    s.startRingtone('outgoing');
    expect(players).toHaveLength(1);
    expect(players[0]).toMatchObject({ src: '/sounds/ringtones/incoming-iphone.wav', loop: true, volume: 1, plays: 1 });
    expect(s.isRinging()).toBe(true);
    s.stopRingtone();
    expect(players[0].paused).toBe(true);
    expect(s.isRinging()).toBe(false);
    s.startRingtone('outgoing');
    expect(players[1].src).toBe('/sounds/ringtones/outgoing-classic.wav');
    s.stopRingtone();
  });

  it('previews play once at half volume', () => {
    s.previewRingtone('incoming-classic');
    s.previewMessageSound('aim');
    expect(players.map((p) => [p.src, p.volume, p.plays, p.loop])).toEqual([
      ['/sounds/ringtones/incoming-classic.wav', 0.5, 1, false],
      ['/sounds/messages/aim.mp3', 0.5, 1, false],
    ]);
  });
});
