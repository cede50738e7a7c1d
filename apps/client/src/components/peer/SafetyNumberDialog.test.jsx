import { afterEach, describe, expect, it, vi } from 'vitest';
import { cleanup, fireEvent, render, screen } from '@testing-library/react';
import { TooltipProvider } from '../ui/tooltip.jsx';
import { SafetyNumberDialog } from './SafetyNumberDialog.jsx';
import { computeSafetyNumber } from './safety-number.js';

afterEach(cleanup);

const A = '80a83bfb12ba0e16cf9d3eb14a07ec33b82e666ae9b23f12e71a4bc4b6e6efb2';
const B = '0cbdbca59f9b11f3c595cd0147b224f0288e7202dec6f16c4cf502cd8f20fdba';
const C = 'c0ffee'.padEnd(64, '1');

function show(props) {
  const onClose = vi.fn();
  const view = render(
    <TooltipProvider>
      <SafetyNumberDialog localKey={A} remoteKey={B} remoteName="bob" onClose={onClose} {...props} />
    </TooltipProvider>,
  );
  return { onClose, view };
}

const box = () => screen.getByTestId('safety-number');

describe('SafetyNumberDialog', () => {
  it('starts empty, then shows the number in four rows of three groups', async () => {
    show();
    expect(box().textContent).toBe('');
    expect(screen.getByRole('dialog', { name: 'Safety Number' }).textContent).toContain(
      'Compare this number with bob using a separate channel (in person, phone, etc). If the numbers match, the connection is secure.',
    );
    await vi.waitFor(() => expect(box().children).toHaveLength(4));
    expect([...box().children].map((r) => r.textContent)).toEqual([
      '83631 31758 56674',
      '61836 40965 64843',
      '75710 66762 02304',
      '33259 82327 76315',
    ]);
    expect(screen.getByText('you')).toBeTruthy();
    expect(screen.getByRole('img', { name: `Avatar for ${B.slice(-6)}` })).toBeTruthy();
  });

  it('computes again when a key changes and closes through its button', async () => {
    const { onClose, view } = show();
    await vi.waitFor(() => expect(box().children).toHaveLength(4));
    view.rerender(
      <TooltipProvider>
        <SafetyNumberDialog localKey={A} remoteKey={C} remoteName="carol" onClose={onClose} />
      </TooltipProvider>,
    );
    const want = await computeSafetyNumber(A, C);
    await vi.waitFor(() => expect([...box().children].map((r) => r.textContent).join(' ')).toBe(want));
    fireEvent.click(screen.getByRole('button', { name: 'Close' }));
    expect(onClose).toHaveBeenCalledTimes(1);
  });
});
