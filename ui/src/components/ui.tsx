// Building blocks shared by every screen.
import type { ReactNode, Ref } from 'react';

export function Spinner() {
  return <span className="spinner" role="img" aria-label="Bitte warten" />;
}

export function Alert({
  type = 'info',
  children,
}: {
  type?: 'info' | 'success' | 'error';
  children: ReactNode;
}) {
  return (
    <div className={`alert alert-${type}`} role={type === 'error' ? 'alert' : 'status'}>
      {children}
    </div>
  );
}

export function Field({ label, htmlFor, children }: { label: string; htmlFor?: string; children: ReactNode }) {
  return (
    <div className="field">
      <label htmlFor={htmlFor}>{label}</label>
      {children}
    </div>
  );
}

/** A card; `focusHeading` makes its heading where the focus goes when the card comes (see lib/focus). */
export function Card({
  title,
  focusHeading = false,
  headingRef,
  children,
}: {
  title?: string;
  focusHeading?: boolean;
  headingRef?: Ref<HTMLHeadingElement>;
  children: ReactNode;
}) {
  return (
    <section className="card">
      {title && (
        <h2 data-focus-here={focusHeading || undefined} ref={headingRef}>
          {title}
        </h2>
      )}
      {children}
    </section>
  );
}

/** A button whose icon turns into a spinner while `busy`. */
export function Button({
  kind,
  icon,
  busy = false,
  disabled = false,
  onClick,
  children,
  title,
}: {
  kind: 'primary' | 'secondary';
  icon?: string;
  busy?: boolean;
  disabled?: boolean;
  onClick: () => void;
  children?: ReactNode;
  title?: string;
}) {
  return (
    <button
      type="button"
      className={`btn btn-${kind}`}
      disabled={disabled || busy}
      onClick={onClick}
      title={title}
      aria-label={title}
    >
      {busy ? <Spinner /> : icon && <span aria-hidden="true">{icon}</span>}
      {children}
    </button>
  );
}

/** A row of tab buttons; `kind` names the style classes of the row and its tabs. */
export function TabRow<Id extends string>({
  kind,
  tabs,
  active,
  onSelect,
}: {
  kind: 'tabs' | 'settings-tabs';
  tabs: readonly { id: Id; label: string }[];
  active: Id;
  onSelect: (id: Id) => void;
}) {
  const tabClass = kind === 'tabs' ? 'tab' : 'settings-tab';
  return (
    <nav className={kind} role="tablist">
      {tabs.map((t) => (
        <button
          key={t.id}
          type="button"
          role="tab"
          aria-selected={t.id === active}
          className={t.id === active ? `${tabClass} active` : tabClass}
          onClick={() => onSelect(t.id)}
        >
          {t.label}
        </button>
      ))}
    </nav>
  );
}

/** "Alle auswählen" and "Keine" above a list of checkboxes. */
export function SelectAllNone({
  onAll,
  onNone,
  disabled = false,
}: {
  onAll: () => void;
  onNone: () => void;
  disabled?: boolean;
}) {
  return (
    <div className="select-all-none">
      <Button kind="secondary" disabled={disabled} onClick={onAll}>
        Alle auswählen
      </Button>
      <Button kind="secondary" disabled={disabled} onClick={onNone}>
        Keine
      </Button>
    </div>
  );
}

/**
 * A scrolling `file-list` of rows without controls: it takes the focus
 * itself, so that the arrow and page keys scroll it, and `label` names it.
 */
export function ScrollList({ label, className, children }: { label: string; className?: string; children: ReactNode }) {
  return (
    <div className={className ? `file-list ${className}` : 'file-list'} tabIndex={0} role="region" aria-label={label}>
      {children}
    </div>
  );
}
