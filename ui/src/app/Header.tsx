export function Header({ connected }: { connected: boolean }) {
  return (
    <header className="header">
      <div className="header-brand">
        <svg width="20" height="20" viewBox="0 0 24 24" aria-hidden="true">
          <polyline
            points="22 12 18 12 15 21 9 3 6 12 2 12"
            fill="none"
            stroke="var(--primary)"
            strokeWidth="2"
            strokeLinecap="round"
            strokeLinejoin="round"
          />
        </svg>
        <div>
          <h1 className="header-title">Quillmar Zuvezo</h1>
          <div className="header-sub">DICOM Import &amp; Transfer</div>
        </div>
      </div>
      {connected ? (
        <span className="badge-connected">Verbunden</span>
      ) : (
        <span className="badge-disconnected">Nicht verbunden</span>
      )}
    </header>
  );
}
