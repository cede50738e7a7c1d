import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { act, cleanup, render, screen } from '@testing-library/react';
import { AppProvider, useApp, useSession } from './AppProvider.jsx';
import { ErrorBoundary } from './ErrorBoundary.jsx';
import { renderApp } from '../../testing/render.jsx';
import { testDeps } from '../../testing/fakes.js';
import { createSession } from '../../lib/session.js';

let app;
function Probe() {
  app = useApp();
  return null;
}

function Broken() {
  throw new Error('kaput');
}

beforeEach(() => {
  vi.useFakeTimers();
  app = null;
});
afterEach(() => {
  cleanup();
  vi.useRealTimers();
});

describe('the app\'s session', () => {
  it('is opened once, closed with its timers, and then opened anew', () => {
    renderApp(<Probe />);
    expect(app.session).toBeNull();
    let first;
    act(() => {
      first = app.openSession();
    });
    expect(app.session).toBe(first);
    expect(app.openSession()).toBe(first);
    expect(vi.getTimerCount()).toBe(1); // the counters' save interval
    act(() => app.closeSession());
    expect(app.session).toBeNull();
    expect(first.isClosed()).toBe(true);
    expect(vi.getTimerCount()).toBe(0);
    act(() => {
      app.openSession();
    });
    expect(app.session).not.toBe(first);
  });

  it('is made by code loaded on first use: prepareSession() brings it, openSession() needs it', async () => {
    renderApp(<Probe />, testDeps({ createSession: undefined }));
    expect(() => app.openSession()).toThrow('openSession() before prepareSession()');
    await act(() => app.prepareSession());
    let session;
    act(() => {
      session = app.openSession();
    });
    expect(app.session).toBe(session);
    expect(typeof session.network.start).toBe('function');
    act(() => app.closeSession());
    expect(session.isClosed()).toBe(true);
  });

  it('is closed when the app goes away', () => {
    const { unmount } = renderApp(<Probe />);
    let session;
    act(() => {
      session = app.openSession();
    });
    unmount();
    expect(session.isClosed()).toBe(true);
    expect(vi.getTimerCount()).toBe(0);
  });

  it('is reachable only while open', () => {
    vi.spyOn(console, 'error').mockImplementation(() => {});
    function NeedsSession() {
      useSession();
      return null;
    }
    expect(() => renderApp(<NeedsSession />)).toThrow('useSession() without an open session');
    expect(() => render(<Probe />)).toThrow('useApp() outside <AppProvider>');
  });

  it('takes the crash reports of its screens; without one they are still stored', () => {
    vi.spyOn(console, 'error').mockImplementation(() => {});
    const stored = [];
    const deps = testDeps({ createSession });
    deps.commands = { ...deps.commands, dbAddCrashReport: async ({ report }) => stored.push(report) };
    const { rerender } = render(
      <AppProvider deps={deps}>
        <Probe />
        <ErrorBoundary label="network map" fallback={null}>
          <Broken />
        </ErrorBoundary>
      </AppProvider>,
    );
    expect(stored.map((r) => r.source)).toEqual(['network map']);
    let session;
    act(() => {
      session = app.openSession();
    });
    rerender(
      <AppProvider deps={deps}>
        <Probe />
        <ErrorBoundary key="after unlock" label="sidebar" fallback={null}>
          <Broken />
        </ErrorBoundary>
      </AppProvider>,
    );
    expect(stored.map((r) => r.source)).toEqual(['network map', 'sidebar']);
    expect(session.crashReports.getCrashReports().map((r) => r.source)).toEqual(['sidebar']);
  });
});
