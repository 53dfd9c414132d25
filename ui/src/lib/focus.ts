// Where the keyboard focus goes when the screen changes under it: a step's
// card replaced, a scan or an import ended, a question opened and closed.
// Without this the focus falls back to the page body, and a keyboard user
// starts again from the top.
import { useEffect, useRef, type RefObject } from 'react';

const FIELDS = 'input:not([disabled]):not([type="hidden"]), select:not([disabled]), textarea:not([disabled])';
const TABBABLE =
  'a[href], button:not([disabled]), input:not([disabled]):not([type="hidden"]), select:not([disabled]), ' +
  'textarea:not([disabled]), [tabindex]:not([tabindex="-1"])';

/**
 * Focuses `el`. An element that cannot take the focus by itself (a heading,
 * a card) is made focusable for scripts only, so that Tab does not stop there.
 */
export function focusElement(el: Element | null | undefined): boolean {
  if (!(el instanceof HTMLElement)) return false;
  if (el.tabIndex < 0 && !el.hasAttribute('tabindex')) el.setAttribute('tabindex', '-1');
  el.focus({ preventScroll: false });
  return document.activeElement === el;
}

/** The new step's first field, else its heading, else the element itself. */
export function focusStep(container: Element | null | undefined): boolean {
  if (!container) return false;
  const target =
    container.querySelector('[data-focus-here]') ??
    container.querySelector(FIELDS) ??
    container.querySelector('h1, h2, h3') ??
    container;
  return focusElement(target);
}

/** Whether the focus was lost: on the page body, or on nothing. */
export function focusLost(): boolean {
  const active = document.activeElement;
  return !active || active === document.body || !active.isConnected;
}

/**
 * After `key` changes (not when the component first shows: opening a tab
 * leaves the focus on the tab), moves the focus to what `target` picks.
 * `target` returning null leaves the focus where it is.
 */
export function useFocusOnChange(key: unknown, target: () => Element | null | undefined): void {
  const last = useRef(key);
  const pick = useRef(target);
  pick.current = target;
  useEffect(() => {
    if (Object.is(last.current, key)) return;
    last.current = key;
    // An open question keeps the focus; what changes behind it waits.
    if (document.activeElement?.closest('[aria-modal="true"]')) return;
    const el = pick.current();
    if (el) focusStep(el);
  }, [key]);
}

/** The elements inside `root` that Tab stops at, in document order. */
function tabbables(root: HTMLElement): HTMLElement[] {
  return [...root.querySelectorAll<HTMLElement>(TABBABLE)].filter((el) => el.getClientRects().length > 0);
}

/**
 * A modal question: takes the focus to `initial` (or its first control) when
 * it opens, keeps Tab and Shift+Tab inside it, answers Escape with
 * `onEscape`, and gives the focus back to where it was when it closes.
 */
export function useModalFocus(
  open: boolean,
  root: RefObject<HTMLElement | null>,
  onEscape: () => void,
  initial?: RefObject<HTMLElement | null>,
): void {
  const escape = useRef(onEscape);
  escape.current = onEscape;
  useEffect(() => {
    if (!open) return;
    const before = document.activeElement;
    const box = root.current;
    if (box) focusElement(initial?.current ?? tabbables(box)[0] ?? box);
    const onKey = (e: KeyboardEvent) => {
      const inner = root.current;
      if (!inner) return;
      if (e.key === 'Escape') {
        e.preventDefault();
        e.stopPropagation();
        escape.current();
        return;
      }
      if (e.key !== 'Tab') return;
      const stops = tabbables(inner);
      if (stops.length === 0) {
        e.preventDefault();
        focusElement(inner);
        return;
      }
      const first = stops[0];
      const last = stops[stops.length - 1];
      const active = document.activeElement;
      const outside = !(active instanceof Node) || !inner.contains(active);
      if (e.shiftKey && (active === first || outside)) {
        e.preventDefault();
        last.focus();
      } else if (!e.shiftKey && (active === last || outside)) {
        e.preventDefault();
        first.focus();
      }
    };
    // Capturing: the question answers the keys before anything behind it.
    document.addEventListener('keydown', onKey, true);
    return () => {
      document.removeEventListener('keydown', onKey, true);
      if (before instanceof HTMLElement && before.isConnected && before !== document.body) before.focus();
    };
  }, [open, root, initial]);
}
