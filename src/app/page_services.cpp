#include "app/page_services.hpp"

namespace qz::app {

// Both scripts turn an event the host pushes into a "qz-bridge-event" on the
// window, its detail the event object, whenever it arrives.
const char* const kWindowBridgeScript = R"JS((() => {
  const post = (message) =>
    window.webkit.messageHandlers.qz
      .postMessage(message)
      .then((r) => ('err' in r ? Promise.reject(r.err) : r.ok));
  window.__QZ_EVENT__ = (event) => window.dispatchEvent(new CustomEvent('qz-bridge-event', { detail: event }));
  window.__QZ_BRIDGE__ = {
    invoke: (name, args, job) =>
      post(job ? { kind: 'invoke', name, args: args ?? {}, job } : { kind: 'invoke', name, args: args ?? {} }),
    service: (name, args) => post({ kind: 'service', name, args: args ?? {} }),
    readFile: async (path) => {
      const res = await fetch('app://localhost/__file?path=' + encodeURIComponent(path));
      if (!res.ok) throw await res.text();
      return res.arrayBuffer();
    },
  };
})();
)JS";

const char* const kDevServerBridgeScript = R"JS((() => {
  const key = 'qz-bridge-token';
  const m = /(?:^#|&)token=([^&]*)/.exec(location.hash);
  if (m) sessionStorage.setItem(key, decodeURIComponent(m[1]));
  const token = () => sessionStorage.getItem(key) ?? '';
  const call = async (path, args, job) => {
    const headers = { 'X-Bridge-Token': token(), 'Content-Type': 'application/json' };
    if (job) headers['X-Bridge-Job'] = job;
    const res = await fetch(path, { method: 'POST', headers, body: JSON.stringify(args ?? {}) });
    const r = await res.json();
    if ('err' in r) throw r.err;
    return r.ok;
  };
  window.__QZ_EVENT__ = (event) => window.dispatchEvent(new CustomEvent('qz-bridge-event', { detail: event }));
  const events = new EventSource('/__bridge/events?token=' + encodeURIComponent(token()));
  events.onmessage = (e) => window.__QZ_EVENT__(JSON.parse(e.data));
  window.__QZ_BRIDGE__ = {
    invoke: (name, args, job) => call('/__bridge/invoke/' + encodeURIComponent(name), args, job),
    service: (name, args) => call('/__bridge/service/' + encodeURIComponent(name), args),
    readFile: async (path) => {
      const res = await fetch('/__bridge/file?path=' + encodeURIComponent(path), {
        headers: { 'X-Bridge-Token': token() },
      });
      if (!res.ok) throw await res.text();
      return res.arrayBuffer();
    },
  };
})();
)JS";

const char* const kAppServerBridgeScript = R"JS((() => {
  // Every request of the bridge names itself with this header: a page of
  // another origin cannot send it without a preflight, which the server
  // refuses.
  const mark = { 'X-Quillmar-Bridge': '1' };
  const m = /(?:^#|&)launch=([^&]*)/.exec(location.hash);
  const ready = (async () => {
    if (!m) return;
    history.replaceState(history.state, '', location.pathname + location.search);
    const res = await fetch('/__bridge/session', {
      method: 'POST',
      headers: { ...mark, 'Content-Type': 'text/plain' },
      body: decodeURIComponent(m[1]),
    });
    if (!res.ok) throw 'forbidden';
  })();
  const call = async (path, args, job) => {
    await ready;
    const headers = { ...mark, 'Content-Type': 'application/json' };
    if (job) headers['X-Bridge-Job'] = job;
    const res = await fetch(path, { method: 'POST', headers, body: JSON.stringify(args ?? {}) });
    const r = await res.json();
    if ('err' in r) throw r.err;
    return r.ok;
  };
  window.__QZ_EVENT__ = (event) => window.dispatchEvent(new CustomEvent('qz-bridge-event', { detail: event }));
  // The pushed events as server-sent events, read through fetch (an
  // EventSource cannot send the header); reconnects as an EventSource would.
  const listen = async () => {
    for (;;) {
      try {
        const res = await fetch('/__bridge/events', { headers: mark, cache: 'no-store' });
        if (res.ok && res.body) {
          const reader = res.body.getReader();
          const text = new TextDecoder();
          let pending = '';
          for (;;) {
            const { value, done } = await reader.read();
            if (done) break;
            pending += text.decode(value, { stream: true }).replace(/\r\n?/g, '\n');
            let end;
            while ((end = pending.indexOf('\n\n')) >= 0) {
              const data = pending
                .slice(0, end)
                .split('\n')
                .filter((line) => line.startsWith('data:'))
                .map((line) => line.slice(line.startsWith('data: ') ? 6 : 5))
                .join('\n');
              pending = pending.slice(end + 2);
              if (data) window.__QZ_EVENT__(JSON.parse(data));
            }
          }
        }
      } catch {
        // The stream broke off; it is opened again below.
      }
      await new Promise((wake) => setTimeout(wake, 1000));
    }
  };
  ready.then(listen, () => {});
  window.__QZ_BRIDGE__ = {
    invoke: (name, args, job) => call('/__bridge/invoke/' + encodeURIComponent(name), args, job),
    service: (name, args) => call('/__bridge/service/' + encodeURIComponent(name), args),
    readFile: async (path) => {
      await ready;
      const res = await fetch('/__bridge/file?path=' + encodeURIComponent(path), { headers: mark });
      if (!res.ok) throw await res.text();
      return res.arrayBuffer();
    },
    closesWithBrowser: true,
  };
})();
)JS";

}  // namespace qz::app
