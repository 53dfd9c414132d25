// A small picture of a series: rendered by the native side when the row
// scrolls into view, a few at a time, remembered for the scan. The list
// never waits for it.
import { useEffect, useRef, useState } from 'react';

/** Renders the image at `path` as base64 PNG within `size` pixels. */
export type LoadPreview = (path: string, size: number) => Promise<{ png: string }>;

/** Renders in flight at once: the rest wait, and those scrolled away before their turn are never made. */
const IN_FLIGHT = 2;

export interface PreviewQueue {
  /** Asks for the picture; `cancel` withdraws a request not yet begun. */
  request(path: string, done: (png: string | null) => void): () => void;
}

export function previewQueue(load: LoadPreview, size: number): PreviewQueue {
  const known = new Map<string, string | null>();
  const waiting: { path: string; done: (png: string | null) => void }[] = [];
  let running = 0;
  const pump = () => {
    while (running < IN_FLIGHT && waiting.length > 0) {
      const next = waiting.shift()!;
      const cached = known.get(next.path);
      if (cached !== undefined) {
        next.done(cached);
        continue;
      }
      running++;
      load(next.path, size)
        .then(
          (r) => (typeof r?.png === 'string' && r.png !== '' ? r.png : null),
          () => null,
        )
        .then((png) => {
          known.set(next.path, png);
          running--;
          next.done(png);
          pump();
        });
    }
  };
  return {
    request(path, done) {
      const cached = known.get(path);
      if (cached !== undefined) {
        done(cached);
        return () => {};
      }
      const item = { path, done };
      waiting.push(item);
      pump();
      return () => {
        const at = waiting.indexOf(item);
        if (at >= 0) waiting.splice(at, 1);
      };
    },
  };
}

export function Preview({ path, queue, size }: { path: string; queue: PreviewQueue; size: number }) {
  const ref = useRef<HTMLDivElement>(null);
  const [png, setPng] = useState<string | null | undefined>(undefined);

  useEffect(() => {
    const el = ref.current;
    if (!el) return;
    let cancel = () => {};
    let live = true;
    const ask = () => {
      cancel = queue.request(path, (p) => live && setPng(p));
    };
    if (typeof IntersectionObserver === 'undefined') {
      ask();
    } else {
      const seen = new IntersectionObserver((entries) => {
        if (entries.some((e) => e.isIntersecting)) {
          seen.disconnect();
          ask();
        }
      });
      seen.observe(el);
      cancel = () => seen.disconnect();
    }
    return () => {
      live = false;
      cancel();
    };
  }, [path, queue]);

  const style = { width: size, height: size };
  if (png) {
    return (
      <div ref={ref} className="preview" style={style}>
        <img src={`data:image/png;base64,${png}`} alt="Vorschau" width={size} height={size} />
      </div>
    );
  }
  return (
    <div ref={ref} className="preview preview-none" style={style}>
      {png === null ? 'keine Vorschau' : ''}
    </div>
  );
}
