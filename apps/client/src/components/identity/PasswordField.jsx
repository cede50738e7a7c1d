import { Input } from '../ui/input.jsx';

// The password input of the setup and unlock forms: named by its label, the
// text handed on exactly as typed.
export function PasswordField({ label, placeholder = label, autoComplete, value, onChange, autoFocus = false }) {
  return (
    <Input
      type="password"
      aria-label={label}
      placeholder={placeholder}
      autoComplete={autoComplete}
      value={value}
      onChange={(e) => onChange(e.target.value)}
      autoFocus={autoFocus}
    />
  );
}
