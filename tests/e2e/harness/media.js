// A window's microphone for the call tests: Chromium's fake capture device
// playing a sine tone from a file that sox makes.
import { execFileSync } from 'node:child_process';
import { join } from 'node:path';
import { tempDir } from './profile.js';

// A mono 48 kHz WAV of `hz` for `seconds` (Chromium loops it).
export function toneFile(hz, seconds = 20) {
  const path = join(tempDir('tarnwick-tone-'), `tone-${hz}.wav`);
  execFileSync('sox', ['-n', '-r', '48000', '-c', '1', '-b', '16', path, 'synth', String(seconds), 'sine', String(hz), 'vol', '0.5']);
  return path;
}

// The environment of a window whose microphone plays `file`. `extraFlags`
// are further Chromium flags.
export function fakeMicrophoneEnv(file, extraFlags = []) {
  const flags = [process.env.QTWEBENGINE_CHROMIUM_FLAGS ?? '', '--use-fake-device-for-media-stream', `--use-file-for-fake-audio-capture=${file}`, ...extraFlags];
  return { QTWEBENGINE_CHROMIUM_FLAGS: flags.join(' ').trim() };
}
