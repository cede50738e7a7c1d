import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import * as s from './sounds.js';

const players = [];
class FakeAudio {
  constructor(src) {
    this.src = src;
    this.volume = 1;
    this.loop = false;
    this.currentTime = 7;
    this.plays = 0;
    this.paused = true;
    this.listeners = {};
    players.push(this);
  }
  addEventListener(type, fn) { this.listeners[type] = fn; }
  load() {}
  play() { this.plays += 1; this.paused = false; return Promise.resolve(); }
  pause() { this.paused = true; }
  fire(type) { this.listeners[type]?.(); }
}

beforeEach(() => {
  players.length = 0;
  localStorage.clear();
  s.resetSoundsForTests();
  vi.stubGlobal('Audio', FakeAudio);
  vi.spyOn(document, 'hasFocus').mockReturnValue(false);
  vi.spyOn(console, 'log').mockImplementation(() => {});
});
afterEach(() => vi.unstubAllGlobals());

describe('sound choices', () => {
  it('read an unknown stored id as the default and honour a known one', () => {
    localStorage.setItem(s.SOUND_CHOICE_KEY, 'foghorn');
    expect(s.getSoundChoice()).toBe('pager');
    localStorage.setItem(s.RING_INCOMING_KEY, 'incoming-iphone');
    expect(s.getRingIncomingChoice()).toBe('incoming-iphone');
    expect(s.getRingOutgoingChoice()).toBe('outgoing-classic');
    expect(s.getSoundsEnabled()).toBe(true);
    s.setSoundsEnabled(false);
    expect(localStorage.getItem(s.SOUNDS_KEY)).toBe('false');
  });
});

describe('message sound', () => {
  it('plays the preloaded default from the start when the window is in the background', () => {
    localStorage.setItem(s.SOUND_CHOICE_KEY, 'not-a-sound');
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
    document.hasFocus.mockReturnValue(true);
    s.playMessageSound();
    document.hasFocus.mockReturnValue(false);
    s.setSoundsEnabled(false);
    s.playMessageSound();
    expect(players[0].plays).toBe(0);
  });

  it('a new choice replaces the player, and a late load of the old one is ignored', () => {
    s.preloadMessageSound();
    s.setSoundChoice('icq');
    expect(players[1].src).toBe('/sounds/messages/icq.mp3');
    players[0].fire('canplaythrough');
    expect(s.hasMessagePlayerForTests()).toBe(false);
    players[1].fire('canplaythrough');
    s.playMessageSound();
    expect([players[0].plays, players[1].plays]).toEqual([0, 1]);
  });

  it('logs a sound that cannot load', () => {
    s.preloadMessageSound();
    players[0].fire('error');
    expect(console.log).toHaveBeenCalledWith('[dev]', 'notification sound not available: pager');
  });
});

describe('ringtones', () => {
  it('ring one looping player per call until stopped', () => {
    localStorage.setItem(s.RING_INCOMING_KEY, 'incoming-iphone');
    s.startRingtone('incoming');
    s.startRingtone('outgoing');
    expect(players).toHaveLength(1);
    expect(players[0]).toMatchObject({ src: '/sounds/ringtones/incoming-iphone.wav', loop: true, volume: 1, plays: 1 });
    s.stopRingtone();
    expect(players[0].paused).toBe(true);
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
