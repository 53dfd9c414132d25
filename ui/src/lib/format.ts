// Formatting shared by the screens.

/** "{n} B", "{x.y} KB" or "{x.y} MB"; there is no larger unit. */
export function formatFileSize(bytes: number): string {
  if (bytes < 1024) return `${bytes} B`;
  if (bytes < 1048576) return `${(bytes / 1024).toFixed(1)} KB`;
  return `${(bytes / 1048576).toFixed(1)} MB`;
}

/** YYYYMMDD becomes DD.MM.YYYY; anything else stays as it is. */
export function formatDicomDate<T>(value: T): T | string {
  if (typeof value === 'string' && /^\d{8}$/.test(value)) {
    return `${value.slice(6, 8)}.${value.slice(4, 6)}.${value.slice(0, 4)}`;
  }
  return value;
}

/** DOE^JOHN reads DOE, JOHN. */
export function formatPatientName(name: string): string {
  return name.split('^').join(', ');
}

const two = (n: number) => String(n).padStart(2, '0');

/** The German date and time: D.M.YYYY, HH:MM:SS. */
export function formatTimestamp(date: Date): string {
  return (
    `${date.getDate()}.${date.getMonth() + 1}.${date.getFullYear()}, ` +
    `${two(date.getHours())}:${two(date.getMinutes())}:${two(date.getSeconds())}`
  );
}

/** The time of day: HH:MM:SS. */
export function formatTime(date: Date): string {
  return `${two(date.getHours())}:${two(date.getMinutes())}:${two(date.getSeconds())}`;
}
