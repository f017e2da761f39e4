'use strict';
// What the end-to-end test host runs in a page, through the page's own
// transport. Everything here is served from the page's origin, so it also
// runs under a content-security policy of default-src 'self'.
(function () {
  const bridge = window.__zephandorBridge;

  async function call(c) {
    try {
      return { command: c.command, ok: true, value: await bridge.invoke(c.command, c.args) };
    } catch (error) {
      return { command: c.command, ok: false, value: error };
    }
  }

  window.zpCalls = async function (calls) {
    const results = [];
    for (const c of calls) results.push(await call(c));
    return { origin: window.origin, results };
  };

  window.zpBytes = async function (command) {
    const bytes = new Uint8Array([9, 8, 7, 6, 5]);
    return Promise.all([
      call({ command, args: bytes }),
      call({ command, args: bytes.subarray(1, 3) }),
      call({ command, args: bytes.buffer }),
    ]);
  };

  // Loads an iframe that runs `calls` and reports back.
  window.zpFrame = function (src, calls, sandboxed) {
    return new Promise((resolve) => {
      const id = Math.random().toString(36).slice(2);
      const frame = document.createElement('iframe');
      const timer = setTimeout(() => finish({ id, error: 'the frame did not report' }), 20000);
      function finish(data) {
        clearTimeout(timer);
        window.removeEventListener('message', onMessage);
        frame.remove();
        resolve(data);
      }
      function onMessage(event) {
        if (event.data && event.data.id === id) finish(event.data);
      }
      window.addEventListener('message', onMessage);
      if (sandboxed) frame.sandbox = 'allow-scripts';
      frame.src = src + '#' + encodeURIComponent(JSON.stringify({ id, calls }));
      document.body.appendChild(frame);
    });
  };

  // Listens to a numbered sequence that the host emits from a worker thread.
  window.zpEvents = async function (count) {
    const received = [];
    let resolveDone;
    const done = new Promise((resolve) => { resolveDone = resolve; });
    const unlistenSeq = await bridge.listen('e2e-seq', (event) => received.push(event.payload));
    const unlistenDone = await bridge.listen('e2e-done', (event) => resolveDone(event));
    await bridge.invoke('e2e_emit', { count });
    const last = await Promise.race([done, new Promise((r) => setTimeout(() => r(null), 20000))]);
    await unlistenSeq();
    await unlistenDone();
    let inOrder = received.length === count;
    for (let i = 0; i < received.length; ++i) inOrder = inOrder && received[i] === i;
    return { count: received.length, inOrder, done: last, shape: Object.keys(last || {}).sort() };
  };

  // A document with a listener and a call still pending, about to reload.
  window.zpBeforeReload = async function () {
    await bridge.listen('e2e-stale', () => {});
    bridge.invoke('e2e_slow', { ms: 800 }).then(() => { sessionStorage.setItem('stale', 'answered'); });
    setTimeout(() => location.reload(), 50);
    return 'reloading';
  };

  // The reloaded document: its own first handler must not hear the old
  // document's event, and the old call's answer must not arrive here.
  window.zpAfterReload = async function () {
    const heard = [];
    await bridge.listen('e2e-fresh', (event) => heard.push(event.event));
    await bridge.invoke('e2e_emit_named', { events: ['e2e-stale', 'e2e-fresh', 'e2e-stale'] });
    await new Promise((r) => setTimeout(r, 1500));
    return { heard, stale: sessionStorage.getItem('stale') };
  };

  // The window's own names; the host compares them with a window that has
  // no bridge.
  window.zpGlobals = function () {
    return Object.getOwnPropertyNames(window);
  };

  // Names that a C string would cut short, a name over the limit, and
  // arguments at and over it.
  window.zpNames = async function (limit) {
    // Without the names: a lone surrogate is no JSON the host could read.
    const outcome = (c) => call(c).then((r) => ({ ok: r.ok, value: r.value }));
    return Promise.all([
      outcome({ command: 'get_cold_start_urls\u0000x', args: {} }),
      outcome({ command: 'get_cold_start_urls\ud800', args: {} }),
      outcome({ command: 'get_cold_start_urls\udc00x', args: {} }),
      outcome({ command: 'plugin:os|' + 'p'.repeat(300), args: {} }),
      outcome({ command: 'get_cold_start_urls', args: { s: 'x'.repeat(limit - 8) } }),
      outcome({ command: 'get_cold_start_urls', args: { s: 'x'.repeat(limit) } }),
      outcome({ command: 'get_cold_start_urls', args: new Uint8Array(limit + 1) }),
    ]);
  };

  window.zpCspProbe = function () {
    try {
      // eslint-disable-next-line no-eval
      eval('1');
      return 'eval allowed';
    } catch (error) {
      return 'eval blocked';
    }
  };
})();
