// The desktop's notification service as the windows of a test meet it: a
// private D-Bus session bus with a fake org.freedesktop.Notifications on it
// that records every notification. Hand `env` to the windows that should
// reach it.
import { spawn } from 'node:child_process';
import { existsSync } from 'node:fs';
import { dirname, join } from 'node:path';
import { fileURLToPath } from 'node:url';
import { debianPython, lines } from './process.js';
import { tempDir } from './profile.js';
import { keep } from './started.js';
import { waitFor } from './wait.js';

const here = dirname(fileURLToPath(import.meta.url));

/**
 * Resolves with { env, notifications(), waitFor(predicate, what), stop() }:
 * `notifications()` lists {app, summary, body} in the order they came.
 */
export async function startNotificationService() {
  const socket = join(tempDir('tarnwick-bus-'), 'bus');
  const address = `unix:path=${socket}`;
  const bus = spawn('dbus-daemon', ['--session', '--nofork', '--nopidfile', `--address=${address}`], { stdio: ['ignore', 'ignore', 'pipe'] });
  const env = { DBUS_SESSION_BUS_ADDRESS: address };
  const seen = [];
  let ready = false;
  let service = null;
  const running = (proc) => proc && proc.exitCode === null && proc.signalCode === null;
  const stop = async () => {
    forget();
    for (const proc of [service, bus]) if (running(proc)) proc.kill('SIGTERM');
  };
  const forget = keep({ what: 'the notification service', running: () => running(bus) || running(service), stop });
  try {
    await waitFor(() => {
      if (bus.exitCode !== null) throw new Error('dbus-daemon exited');
      return existsSync(socket);
    }, 'the session bus', { timeout: 15000, interval: 20 });
    service = spawn(debianPython, [join(here, 'fake-notifications.py')], { env: { ...process.env, ...env }, stdio: ['ignore', 'pipe', 'pipe'] });
    lines(service, (line) => {
      const entry = JSON.parse(line);
      if (entry.ready) ready = true;
      else seen.push(entry);
    });
    await waitFor(() => {
      if (service.exitCode !== null) throw new Error('the fake notification service exited');
      return ready;
    }, 'the fake notification service', { timeout: 15000 });
  } catch (err) {
    forget();
    service?.kill('SIGKILL');
    bus.kill('SIGKILL');
    throw err;
  }
  return {
    env,
    notifications: () => seen.slice(),
    waitFor: (predicate, what) => waitFor(() => seen.find(predicate), what, { timeout: 90000 }),
    stop,
  };
}
