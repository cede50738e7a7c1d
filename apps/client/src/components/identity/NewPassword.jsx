import { minPasswordLength } from './password-policy.js';
import { PasswordField } from './PasswordField.jsx';
import { PasswordStrength } from './PasswordStrength.jsx';

// The two inputs of a new password (identity set-up, migration): the
// password and its confirmation.
export function NewPasswordFields({ password, confirm, onPasswordChange, onConfirmChange }) {
  return (
    <>
      <PasswordField
        label="Password"
        placeholder={`Password (min ${minPasswordLength} characters)`}
        autoComplete="new-password"
        value={password}
        onChange={onPasswordChange}
      />
      <PasswordField label="Confirm password" autoComplete="new-password" value={confirm} onChange={onConfirmChange} />
    </>
  );
}

// The live hints under them: the characters still missing, a confirmation
// that differs, and the strength once the password is long enough.
export function NewPasswordHints({ password, confirm }) {
  const short = password.length > 0 && password.length < minPasswordLength;
  const mismatch = confirm.length > 0 && confirm !== password;
  return (
    <>
      {short && (
        <p className="text-xs text-text-subtle" data-testid="length-hint">
          Password must be at least {minPasswordLength} characters ({minPasswordLength - password.length} more needed)
        </p>
      )}
      {mismatch && (
        <p className="text-xs text-warning" data-testid="mismatch-hint">
          Passwords don't match
        </p>
      )}
      {password.length >= minPasswordLength && <PasswordStrength password={password} />}
    </>
  );
}
