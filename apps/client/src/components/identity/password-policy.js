// The password rules of identity set-up and key rotation.
export const minPasswordLength = 12;

// Well-known weak passwords of the allowed length: word-and-digit,
// keyboard-row and digit-run patterns, compared in lower case.
export const commonPasswords = [
  'password1234',
  'password12345',
  'iloveyou1234',
  'letmein12345',
  'welcome12345',
  'qwertyuiop12',
  'qwertyuiop123',
  'asdfghjkl123',
  '1qaz2wsx3edc',
  'qwerty123456',
  '123456789012',
  '1234567890123',
];

export function isCommonPassword(password) {
  return commonPasswords.includes(String(password).toLowerCase());
}

export function passwordProblem(password) {
  if (password.length < minPasswordLength) return `Password must be at least ${minPasswordLength} characters`;
  if (isCommonPassword(password)) return 'That password is too common — choose a stronger one';
  return null;
}

// A new password and its confirmation: the first problem, or null.
export function newPasswordProblem(password, confirm) {
  return passwordProblem(password) ?? (confirm !== password ? 'Passwords do not match' : null);
}

function classCount(password) {
  let lower = false;
  let upper = false;
  let digit = false;
  let other = false;
  for (const ch of password) {
    if (ch >= 'a' && ch <= 'z') lower = true;
    else if (ch >= 'A' && ch <= 'Z') upper = true;
    else if (ch >= '0' && ch <= '9') digit = true;
    else other = true;
  }
  return lower + upper + digit + other;
}

export function passwordStrength(password) {
  if (password.length < minPasswordLength) return { score: 0, label: 'Too short' };
  if (isCommonPassword(password)) return { score: 0, label: 'Too common' };
  if (password.length >= 20) return { score: 3, label: 'Strong' };
  const classes = classCount(password);
  if (classes <= 1) return { score: 1, label: 'Weak' };
  if (password.length < 16 || classes <= 2) return { score: 2, label: 'Good' };
  return { score: 3, label: 'Strong' };
}
