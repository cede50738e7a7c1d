import { describe, expect, it } from 'vitest';
import { commonPasswords, newPasswordProblem, passwordProblem, passwordStrength } from './password-policy.js';

describe('password policy', () => {
  it('keeps twelve deny-listed entries of 12 to 16 lower-case letters and digits', () => {
    expect(commonPasswords).toHaveLength(12);
    for (const p of commonPasswords) expect(p).toMatch(/^[a-z0-9]{12,16}$/);
  });

  it.each([
    ['abc', 'Password must be at least 12 characters'],
    ['password1234', 'That password is too common — choose a stronger one'],
    ['PassWord1234', 'That password is too common — choose a stronger one'],
    ['a perfectly fine one', null],
  ])('passwordProblem(%j)', (pw, want) => {
    expect(passwordProblem(pw)).toBe(want);
  });

  it.each([
    ['short', 'short', 'Password must be at least 12 characters'],
    ['password1234', 'password1234', 'That password is too common — choose a stronger one'],
    ['a perfectly fine one', 'a perfectly fine one ', 'Passwords do not match'],
    ['a perfectly fine one', 'a perfectly fine one', null],
  ])('newPasswordProblem(%j, %j)', (pw, confirm, want) => {
    expect(newPasswordProblem(pw, confirm)).toBe(want);
  });

  it.each([
    ['short', 0, 'Too short'],
    ['QWERTY123456', 0, 'Too common'],
    ['aaaaaaaaaaaa', 1, 'Weak'],
    ['aaaaaaaaaaaaaaaaaaa', 1, 'Weak'], // 19, one class
    ['aaaaaaaaaaa1', 2, 'Good'], // 12, two classes
    ['aaaaaaaaaaA1!', 2, 'Good'], // 13, four classes, still under 16
    ['aaaaaaaaaaaaaaa1', 2, 'Good'], // 16, two classes
    ['aaaaaaaaaaaaaaA1', 3, 'Strong'], // 16, three classes
    ['aaaaaaaaaaaaaaaaaA1!', 3, 'Strong'],
    ['aaaaaaaaaaaaaaaaaaaa', 3, 'Strong'], // 20, one class
  ])('passwordStrength(%j) = %i %s', (pw, score, label) => {
    expect(passwordStrength(pw)).toEqual({ score, label });
  });
});
