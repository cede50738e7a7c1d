import { afterEach, describe, expect, it, vi } from 'vitest';
import { act, cleanup, fireEvent, render, screen } from '@testing-library/react';
import { TooltipProvider } from '../ui/tooltip.jsx';
import { RichText } from './RichText.jsx';

afterEach(() => {
  cleanup();
  vi.useRealTimers();
});

describe('RichText', () => {
  it('shows HTML as text and only the listed elements', () => {
    const { container } = render(<RichText text={'<b>x</b><img src=x onerror=alert(1)>\n**bold** `c`'} />);
    expect(container.querySelector('b, img, script')).toBeNull();
    expect(container.textContent).toBe('<b>x</b><img src=x onerror=alert(1)>bold c');
    expect(container.querySelectorAll('br')).toHaveLength(1);
    expect(container.querySelector('strong').textContent).toBe('bold');
    expect(container.querySelector('code').textContent).toBe('c');
  });

  it('opens web links in a new window with the address as tooltip; other targets stay text', () => {
    const { container } = render(<RichText text="[docs](https://example.org/d) [x](javascript:alert(1)) see http://a.b." />);
    const links = [...container.querySelectorAll('a')];
    expect(links.map((a) => [a.textContent, a.getAttribute('href'), a.getAttribute('title')])).toEqual([
      ['docs', 'https://example.org/d', 'https://example.org/d'],
      ['http://a.b', 'http://a.b', 'http://a.b'],
    ]);
    for (const a of links) {
      expect(a.getAttribute('target')).toBe('_blank');
      expect(a.getAttribute('rel')).toBe('noopener noreferrer');
    }
    expect(container.textContent).toContain('[x](javascript:alert(1))');
  });

  it('draws a fenced block with its language and copies its code', async () => {
    vi.useFakeTimers();
    const writeText = vi.fn(async () => {});
    Object.defineProperty(navigator, 'clipboard', { value: { writeText }, configurable: true });
    render(
      <TooltipProvider>
        <RichText text={'```js\nconsole.log(1)\n```'} />
      </TooltipProvider>,
    );
    expect(screen.getByText('JS')).toBeTruthy();
    expect(document.querySelector('pre').textContent).toBe('console.log(1)\n');
    await act(async () => fireEvent.click(screen.getByRole('button', { name: 'Copy code' })));
    expect(writeText).toHaveBeenCalledWith('console.log(1)\n');
    expect(screen.getByRole('button', { name: 'Copied' })).toBeTruthy();
    await act(async () => vi.advanceTimersByTime(1500));
    expect(screen.getByRole('button', { name: 'Copy code' })).toBeTruthy();
  });

  it('changes nothing when the clipboard refuses', async () => {
    Object.defineProperty(navigator, 'clipboard', { value: { writeText: async () => Promise.reject(new Error('denied')) }, configurable: true });
    render(
      <TooltipProvider>
        <RichText text={'```\nx```'} />
      </TooltipProvider>,
    );
    await act(async () => fireEvent.click(screen.getByRole('button', { name: 'Copy code' })));
    expect(screen.getByRole('button', { name: 'Copy code' })).toBeTruthy();
  });
});
