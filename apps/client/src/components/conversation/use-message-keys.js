import { useEffect } from 'react';

// The message list as one tab stop. One row at a time takes Tab (the last
// one focused, else the newest); the arrow keys move between rows, Home and
// End to the first and last drawn; Enter or the right arrow moves into the
// focused row's actions, the left and right arrows between them, Escape back
// to the row. Nothing inside a row is a tab stop of its own, so Tab goes
// from the list to the composer at once however long the conversation is.
const ROW = '[id^="msg-"]';
const FOCUSABLE = 'button, a[href], input, textarea, select, [tabindex]';

function rowsOf(list) {
  return Array.from(list.querySelectorAll(ROW));
}

function actionsOf(row) {
  return Array.from(row.querySelectorAll(FOCUSABLE)).filter((el) => el !== row && !el.disabled && !el.closest('form'));
}

// A row's edit form keeps its own keys (typing, Tab to save and cancel).
function inForm(el) {
  return !!el.closest('form');
}

export function useMessageKeys(listRef) {
  useEffect(() => {
    const list = listRef.current;
    if (!list) return undefined;
    let active = null; // the id of the row that takes Tab

    function apply() {
      const rows = rowsOf(list);
      const current = rows.find((r) => r.id === active) ?? rows[rows.length - 1] ?? null;
      for (const row of rows) {
        row.tabIndex = row === current ? 0 : -1;
        for (const el of actionsOf(row)) el.tabIndex = -1;
      }
    }

    function focusRow(row) {
      if (!row) return;
      active = row.id;
      apply();
      row.focus();
    }

    function onKeyDown(event) {
      const target = event.target;
      if (!(target instanceof Element) || inForm(target)) return;
      const row = target.closest(ROW);
      if (!row || !list.contains(row)) return;
      const rows = rowsOf(list);
      const at = rows.indexOf(row);
      const onRow = target === row;
      let handled = true;
      if (event.key === 'ArrowDown' && onRow) focusRow(rows[at + 1]);
      else if (event.key === 'ArrowUp' && onRow) focusRow(rows[at - 1]);
      else if (event.key === 'Home' && onRow) focusRow(rows[0]);
      else if (event.key === 'End' && onRow) focusRow(rows[rows.length - 1]);
      else if ((event.key === 'Enter' || event.key === 'ArrowRight') && onRow) actionsOf(row)[0]?.focus();
      else if ((event.key === 'ArrowRight' || event.key === 'ArrowLeft') && !onRow) {
        const actions = actionsOf(row);
        const next = actions.indexOf(target) + (event.key === 'ArrowRight' ? 1 : -1);
        if (next >= 0 && next < actions.length) actions[next].focus();
      } else if (event.key === 'Escape' && !onRow) focusRow(row);
      else handled = false;
      if (handled) event.preventDefault();
    }

    function onFocusIn(event) {
      const row = event.target instanceof Element ? event.target.closest(ROW) : null;
      if (row && list.contains(row) && row.id !== active) {
        active = row.id;
        apply();
      }
    }

    // Rows come and go with the virtual window, and actions with menus and
    // previews: every change of the list is brought under the rule again.
    const observer = new MutationObserver(apply);
    observer.observe(list, { childList: true, subtree: true });
    list.addEventListener('keydown', onKeyDown);
    list.addEventListener('focusin', onFocusIn);
    apply();
    return () => {
      observer.disconnect();
      list.removeEventListener('keydown', onKeyDown);
      list.removeEventListener('focusin', onFocusIn);
    };
  }, [listRef]);
}
