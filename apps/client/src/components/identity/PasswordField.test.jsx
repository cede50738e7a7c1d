import { afterEach, describe, expect, it, vi } from 'vitest';
import { cleanup, fireEvent, render, screen } from '@testing-library/react';
import { PasswordField } from './PasswordField.jsx';

afterEach(cleanup);

describe('PasswordField', () => {
  it('is a hidden-text input named by its label that hands on the text as typed', () => {
    const onChange = vi.fn();
    render(<PasswordField label="Confirm password" autoComplete="new-password" value="" onChange={onChange} />);
    const input = screen.getByLabelText('Confirm password');
    expect(input.getAttribute('type')).toBe('password');
    expect(input.getAttribute('placeholder')).toBe('Confirm password');
    expect(input.getAttribute('autocomplete')).toBe('new-password');
    fireEvent.change(input, { target: { value: ' two words ' } });
    expect(onChange).toHaveBeenCalledWith(' two words ');
  });
});
