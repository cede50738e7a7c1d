import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { act, cleanup, fireEvent, screen, within } from '@testing-library/react';
import { createUpdates, updateCheckIntervalMs } from '../../lib/platform/updates.js';
import { createClock } from '../../lib/platform/clock.js';
import { recordingLog, scriptedCommands } from '../../testing/fakes.js';
import { renderApp } from '../../testing/render.jsx';
import { testDeps } from '../../testing/fakes.js';
import { UpdateBanner } from './UpdateBanner.jsx';
import { UpdatesSection } from '../settings/UpdatesSection.jsx';

// The updates over a scripted updater plugin: `answers` is the list of what
// successive checks give (a version, null, or an Error to reject with).
function scriptedUpdates({ answers = [], install = async () => {} } = {}) {
  const log = recordingLog();
  const { commands } = scriptedCommands();
  const relaunch = vi.fn(async () => {});
  const downloads = vi.fn(install);
  const check = vi.fn(async () => {
    const next = answers.length > 1 ? answers.shift() : answers[0];
    if (next instanceof Error) throw next;
    return next == null ? null : { version: next, currentVersion: '1.0.0', downloadAndInstall: downloads };
  });
  const updates = createUpdates({
    commands,
    clock: createClock(),
    log,
    loadUpdater: async () => ({ check }),
    loadProcess: async () => ({ relaunch }),
  });
  return { updates, check, relaunch, downloads, log };
}

const flush = () => act(async () => {});

function renderWith(ui, updates) {
  return renderApp(ui, testDeps({ updates }));
}

beforeEach(() => vi.useFakeTimers({ toFake: ['setInterval', 'clearInterval'] }));
afterEach(() => {
  cleanup();
  vi.useRealTimers();
});

describe('update checks', () => {
  it('a dismissed version stays hidden while checks repeat it; a different version shows again', async () => {
    const { updates } = scriptedUpdates({ answers: ['1.0.1', '1.0.1', '1.0.2'] });
    renderWith(<UpdateBanner />, updates);
    await act(() => updates.check());
    expect(screen.getByTestId('update-banner').textContent).toContain('v1.0.1 available');
    fireEvent.click(screen.getByRole('button', { name: 'Dismiss update notification' }));
    expect(screen.queryByTestId('update-banner')).toBeNull();
    await act(() => updates.check());
    expect(screen.queryByTestId('update-banner')).toBeNull();
    await act(() => updates.check());
    expect(screen.getByTestId('update-banner').textContent).toContain('v1.0.2 available');
  });

  it('a check that finds nothing, or fails, keeps the version found before', async () => {
    const { updates, log } = scriptedUpdates({ answers: ['1.0.1', null, new Error('offline')] });
    renderWith(<UpdateBanner />, updates);
    for (let i = 0; i < 3; i++) await act(() => updates.check());
    expect(screen.getByTestId('update-banner').textContent).toContain('v1.0.1 available');
    expect(log.texts('warn')).toEqual(['update check failed']);
  });

  it('starting twice keeps one timer: a check at once, then one a minute; stop ends them', async () => {
    const { updates, check } = scriptedUpdates({ answers: [null] });
    updates.startUpdateChecks();
    updates.startUpdateChecks();
    await flush();
    expect(check).toHaveBeenCalledTimes(1);
    await act(async () => vi.advanceTimersByTime(updateCheckIntervalMs));
    expect(check).toHaveBeenCalledTimes(2);
    updates.stop();
    await act(async () => vi.advanceTimersByTime(3 * updateCheckIntervalMs));
    expect(check).toHaveBeenCalledTimes(2);
  });

  it('"Update" shows "Installing..." alone, installs, then starts the app again', async () => {
    let finish;
    const { updates, downloads, relaunch } = scriptedUpdates({ answers: ['1.0.1'], install: () => new Promise((r) => (finish = r)) });
    renderWith(<UpdateBanner />, updates);
    await act(() => updates.check());
    fireEvent.click(screen.getByRole('button', { name: 'Update' }));
    const banner = screen.getByTestId('update-banner');
    expect(banner.textContent).toBe('Installing...');
    expect(banner.querySelectorAll('button')).toHaveLength(0);
    expect(relaunch).not.toHaveBeenCalled();
    await act(async () => finish());
    expect(downloads).toHaveBeenCalledTimes(1);
    expect(relaunch).toHaveBeenCalledTimes(1);
  });

  it('a failed installation offers the update again and is logged', async () => {
    const { updates, relaunch, log } = scriptedUpdates({ answers: ['1.0.1'], install: async () => { throw 'bad signature'; } });
    renderWith(<UpdateBanner />, updates);
    await act(() => updates.check());
    fireEvent.click(screen.getByRole('button', { name: 'Update' }));
    await flush();
    expect(screen.getByRole('button', { name: 'Update' })).toBeTruthy();
    expect(relaunch).not.toHaveBeenCalled();
    expect(log.texts('error')).toEqual(['update install failed:']);
  });
});

describe('UpdatesSection', () => {
  const section = () => screen.getByRole('region', { name: 'Updates' });

  it('walks its states: check, latest, check again, available, a failed install with "Retry"', async () => {
    let release;
    const { updates } = scriptedUpdates({
      answers: [null, '1.0.1'],
      install: async () => {
        throw 'the update was signed with another key';
      },
    });
    const { check } = updates;
    let pending;
    updates.check = (opts) => (pending = new Promise((r) => (release = r)).then(() => check(opts)));
    renderWith(<UpdatesSection />, updates);
    fireEvent.click(screen.getByRole('button', { name: 'Check for updates' }));
    expect(section().textContent).toContain('Checking...');
    await act(async () => {
      release();
      await pending;
    });
    expect(section().textContent).toContain("You're on the latest version");
    fireEvent.click(screen.getByRole('button', { name: 'Check again' }));
    await act(async () => {
      release();
      await pending;
    });
    expect(section().textContent).toContain('Update available: v1.0.1');
    fireEvent.click(screen.getByRole('button', { name: 'Download and install' }));
    await flush();
    expect(section().textContent).toContain('the update was signed with another key');
    expect(screen.getByRole('button', { name: 'Retry' })).toBeTruthy();
  });

  it('a failed check shows its text and "Retry", not the latest version', async () => {
    const { updates } = scriptedUpdates({ answers: [new Error('error sending request: connection refused'), new Error('error sending request: connection refused')] });
    renderWith(<UpdatesSection />, updates);
    fireEvent.click(screen.getByRole('button', { name: 'Check for updates' }));
    await flush();
    expect(section().textContent).toContain('error sending request: connection refused');
    expect(section().textContent).not.toContain('latest');
    fireEvent.click(screen.getByRole('button', { name: 'Retry' }));
    await flush();
    expect(screen.getByRole('button', { name: 'Retry' })).toBeTruthy();
  });

  it.each(['updates are not configured for this build', 'the updater is not available in this build'])(
    'a build that cannot update ("%s") says so and offers nothing to retry',
    async (text) => {
      const { updates } = scriptedUpdates({ answers: [new Error(text)] });
      renderWith(<UpdatesSection />, updates);
      fireEvent.click(screen.getByRole('button', { name: 'Check for updates' }));
      await flush();
      expect(section().textContent).toBe(`Updates${text}`);
      expect(within(section()).queryAllByRole('button')).toEqual([]);
    },
  );

  it('shows "Downloading update..." while the banner installs', async () => {
    const { updates } = scriptedUpdates({ answers: ['1.0.1'], install: () => new Promise(() => {}) });
    renderWith(
      <>
        <UpdatesSection />
        <UpdateBanner />
      </>,
      updates,
    );
    await act(() => updates.check());
    fireEvent.click(screen.getByRole('button', { name: 'Update' }));
    expect(section().textContent).toContain('Downloading update...');
  });
});
