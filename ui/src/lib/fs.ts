// File access, loaded on demand by the screens that read files.
import { readFileRaw } from './bridge';

/** Reads a whole file as bytes. */
export async function readFile(path: string): Promise<Uint8Array> {
  return new Uint8Array(await readFileRaw(path));
}

/** Reads a whole file as UTF-8 text. */
export async function readTextFile(path: string): Promise<string> {
  return new TextDecoder().decode(await readFileRaw(path));
}
