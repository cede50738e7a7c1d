// The message list's hold on its end, on elements whose sizes the test sets:
// rows that grow or re-wrap under the end keep it there; only the user
// scrolling up lets it go.
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { act, cleanup, render } from '@testing-library/react';
import { createElement } from 'react';
import { useAutoScroll } from './use-auto-scroll.js';

let observers;
beforeEach(() => {
  observers = [];
  vi.stubGlobal(
    'ResizeObserver',
    class {
      constructor(fn) {
        this.fn = fn;
        observers.push(this);
      }
      observe() {}
      disconnect() {}
    },
  );
});
afterEach(() => {
  cleanup();
  vi.unstubAllGlobals();
});

// A scroll container of `clientHeight` whose content is `content.height` tall.
function sized(el, content, clientHeight = 400) {
  let top = 0;
  Object.defineProperty(el, 'clientHeight', { get: () => clientHeight });
  Object.defineProperty(el, 'scrollHeight', { get: () => content.height });
  Object.defineProperty(el, 'scrollTop', {
    get: () => top,
    set: (v) => {
      top = Math.max(0, Math.min(v, content.height - clientHeight));
    },
  });
}

function mount(content) {
  const seen = {};
  function List() {
    const scroll = useAutoScroll([], 'peer', 'me', () => {});
    seen.scroll = scroll;
    const container = (el) => {
      if (el && !el.sized) {
        sized(el, content);
        el.sized = true;
      }
      scroll.containerRef.current = el;
    };
    const list = (el) => {
      scroll.listRef.current = el;
      seen.list = el;
    };
    return createElement('div', { ref: container }, createElement('div', { ref: list }));
  }
  render(createElement(List));
  return seen;
}

const scrollTo = (el, top) => {
  el.scrollTop = top;
  el.dispatchEvent(new Event('scroll'));
};

describe('the end of the message list', () => {
  it('stays at the newest row when the rows grow without a change of the list (re-wrapped, drawn taller), until the user scrolls up', () => {
    const content = { height: 10000 };
    const seen = mount(content);
    const el = seen.scroll.containerRef.current;
    act(() => scrollTo(el, 9600));
    expect(el.scrollTop).toBe(9600);
    // A narrower window wraps the rows anew: taller, and no row changed.
    content.height = 12000;
    act(() => observers.forEach((o) => o.fn([])));
    expect(el.scrollTop).toBe(11600);
    // The browser tells of a scroll whose end moved away under it.
    content.height = 12500;
    act(() => el.dispatchEvent(new Event('scroll')));
    expect(el.scrollTop).toBe(12100);
    expect(seen.scroll.isSticking()).toBe(true);
    // The user scrolls up: the end is let go, and growth no longer moves it.
    act(() => scrollTo(el, 5000));
    expect(seen.scroll.isSticking()).toBe(false);
    content.height = 13000;
    act(() => observers.forEach((o) => o.fn([])));
    expect(el.scrollTop).toBe(5000);
  });

  it('lets the end go when the user scrolls up and the rows change before the browser tells of the scroll', async () => {
    const content = { height: 10000 };
    const seen = mount(content);
    const el = seen.scroll.containerRef.current;
    act(() => scrollTo(el, 9600));
    // Up to the middle; the scroll event would come with the next frame,
    // and a row of the list changes first.
    el.scrollTop = 5000;
    await act(async () => {
      seen.list.append(document.createElement('p'));
      await Promise.resolve();
    });
    expect(el.scrollTop).toBe(5000);
    expect(seen.scroll.isSticking()).toBe(false);
    act(() => observers.forEach((o) => o.fn([])));
    expect(el.scrollTop).toBe(5000);
  });
});
