// State that outlives a tab's screen: the screens show it, and work they
// started (an import) goes on updating it after the user has left the tab.
import { useSyncExternalStore } from 'react';

export interface Store<T> {
  get(): T;
  /** Replaces the state with the updater's result; listeners hear of it. */
  update(updater: (state: T) => T): void;
  /** Merges `patch` into the state. */
  set(patch: Partial<T>): void;
  subscribe(listener: () => void): () => void;
}

export function createStore<T extends object>(initial: T): Store<T> {
  let state = initial;
  const listeners = new Set<() => void>();
  const update = (updater: (s: T) => T) => {
    const next = updater(state);
    if (next === state) return;
    state = next;
    for (const l of [...listeners]) l();
  };
  return {
    get: () => state,
    update,
    set: (patch) => update((s) => ({ ...s, ...patch })),
    subscribe(listener) {
      listeners.add(listener);
      return () => listeners.delete(listener);
    },
  };
}

export function useStore<T extends object>(store: Store<T>): T {
  return useSyncExternalStore(store.subscribe, store.get, store.get);
}

/** One part of the state: the component renders again only when that part changes (compared with `Object.is`). */
export function useStoreSelect<T extends object, U>(store: Store<T>, select: (state: T) => U): U {
  return useSyncExternalStore(store.subscribe, () => select(store.get()), () => select(store.get()));
}
