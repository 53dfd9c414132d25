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
  const m = /(?:^#|&)launch=([^&]*)/.exec(location.hash);
  const ready = (async () => {
    if (!m) return;
    history.replaceState(history.state, '', location.pathname + location.search);
    const res = await fetch('/__bridge/session', {
      method: 'POST',
      headers: { 'Content-Type': 'text/plain' },
      body: decodeURIComponent(m[1]),
    });
    if (!res.ok) throw 'forbidden';
  })();
  const call = async (path, args, job) => {
    await ready;
    const headers = { 'Content-Type': 'application/json' };
    if (job) headers['X-Bridge-Job'] = job;
    const res = await fetch(path, { method: 'POST', headers, body: JSON.stringify(args ?? {}) });
    const r = await res.json();
    if ('err' in r) throw r.err;
    return r.ok;
  };
  window.__QZ_EVENT__ = (event) => window.dispatchEvent(new CustomEvent('qz-bridge-event', { detail: event }));
  ready.then(
    () => {
      const events = new EventSource('/__bridge/events');
      events.onmessage = (e) => window.__QZ_EVENT__(JSON.parse(e.data));
    },
    () => {},
  );
  window.__QZ_BRIDGE__ = {
    invoke: (name, args, job) => call('/__bridge/invoke/' + encodeURIComponent(name), args, job),
    service: (name, args) => call('/__bridge/service/' + encodeURIComponent(name), args),
    readFile: async (path) => {
      await ready;
      const res = await fetch('/__bridge/file?path=' + encodeURIComponent(path));
      if (!res.ok) throw await res.text();
      return res.arrayBuffer();
    },
    closesWithBrowser: true,
  };
})();
)JS";

}  // namespace qz::app
