// A scrolling list that mounts only the rows in view (and a few around
// them): lists of tens of thousands of rows stay quick to show and to
// update. Each row's height is known beforehand, from its kind.
import { useLayoutEffect, useMemo, useRef, useState, type ReactNode } from 'react';

/** Rows mounted beyond each edge of the view, so that scrolling shows no gap. */
const OVERSCAN = 8;
/** The view's height before it was measured (and when it cannot be, as on the server). */
const FALLBACK_VIEW = 600;

export function VirtualList<Row>({
  rows,
  rowHeight,
  rowKey,
  renderRow,
  maxHeight,
  className,
  label,
  role = 'group',
}: {
  rows: readonly Row[];
  rowHeight: (row: Row) => number;
  rowKey: (row: Row) => string;
  renderRow: (row: Row) => ReactNode;
  /** The list's height when its rows need more. */
  maxHeight: number;
  className?: string;
  /** The accessible name of the list. */
  label?: string;
  /** What the named list is to assistive technology: a group of rows, or a region of the page. */
  role?: 'group' | 'region';
}) {
  const ref = useRef<HTMLDivElement>(null);
  const [scrollTop, setScrollTop] = useState(0);
  const [view, setView] = useState(Math.min(maxHeight, FALLBACK_VIEW));

  // Where each row begins: one pass, redone only when the rows change.
  const offsets = useMemo(() => {
    const at = new Float64Array(rows.length + 1);
    for (let i = 0; i < rows.length; i++) at[i + 1] = at[i] + rowHeight(rows[i]);
    return at;
  }, [rows, rowHeight]);
  const total = offsets[rows.length];

  useLayoutEffect(() => {
    const el = ref.current;
    if (!el) return;
    setView(el.clientHeight || Math.min(maxHeight, total));
    // Rows taken away can leave the view beyond the list's end.
    if (el.scrollTop > 0 && el.scrollTop !== scrollTop) setScrollTop(el.scrollTop);
  }, [maxHeight, total, scrollTop]);

  // The first row whose end lies below the top of the view.
  let lo = 0;
  let hi = rows.length;
  while (lo < hi) {
    const mid = (lo + hi) >> 1;
    if (offsets[mid + 1] <= scrollTop) lo = mid + 1;
    else hi = mid;
  }
  const first = Math.max(0, lo - OVERSCAN);
  let last = lo;
  while (last < rows.length && offsets[last] < scrollTop + view) last++;
  last = Math.min(rows.length, last + OVERSCAN);

  const shown: ReactNode[] = [];
  for (let i = first; i < last; i++) {
    const row = rows[i];
    shown.push(
      <div key={rowKey(row)} className="vrow" style={{ position: 'absolute', top: offsets[i], left: 0, right: 0, height: rowHeight(row) }}>
        {renderRow(row)}
      </div>,
    );
  }
  return (
    <div
      ref={ref}
      className={className}
      role={label ? role : undefined}
      aria-label={label}
      tabIndex={0}
      style={{ maxHeight, height: Math.min(total, maxHeight) + 2, overflowY: 'auto', position: 'relative' }}
      onScroll={(e) => setScrollTop(e.currentTarget.scrollTop)}
    >
      <div style={{ height: total, position: 'relative' }}>{shown}</div>
    </div>
  );
}
