// One folder per import in each folder an import places files in (download,
// history, error), made when the import places its first file there, so that
// no import replaces a file of another and no import leaves empty folders.
import type { Commands } from './commands';
import { safeComponent } from './paths';

/** The import's own folder below a parent folder, created on first use. */
export type ImportFolders = ((parent: string) => Promise<string>) & {
  /** The folders made so far. */
  made: () => Promise<string[]>;
};

export function importFolders(make: Commands['makeImportDir'], label: string): ImportFolders {
  const safeLabel = safeComponent(label || 'Import');
  const made = new Map<string, Promise<string>>();
  const folders = (parent: string) => {
    let folder = made.get(parent);
    if (!folder) {
      folder = make(parent, safeLabel);
      made.set(parent, folder);
      // A failed attempt is not kept: the next file tries again.
      folder.catch(() => made.delete(parent));
    }
    return folder;
  };
  const settled = async () =>
    (await Promise.allSettled([...made.values()])).flatMap((r) => (r.status === 'fulfilled' ? [r.value] : []));
  return Object.assign(folders, { made: settled });
}

/** The name of the folder a path names ("/media/cdrom/" → "cdrom", "E:\" → "E"). */
export function folderLabel(path: string): string {
  const parts = path.split(/[\\/]/).filter((p) => p !== '');
  return (parts[parts.length - 1] ?? '').replace(/:$/, '');
}
