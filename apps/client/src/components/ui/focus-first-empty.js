// Puts the focus in the first empty field of a form that can take it;
// true when there was one.
export function focusFirstEmpty(form) {
  const field = [...(form?.querySelectorAll('input, textarea') ?? [])].find((f) => !f.disabled && !f.readOnly && f.value === '');
  field?.focus();
  return !!field;
}
