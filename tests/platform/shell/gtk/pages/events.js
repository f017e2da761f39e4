'use strict';
// Several handlers of one event in one frame. Each records every event as it
// reached it, then changes it as far as it can; the page listens three times
// and embeds a frame of its own origin (this page with "?frame") that listens
// twice. The host emits from a worker thread.
(function () {
  const bridge = window.__zephandorBridge;
  const inFrame = location.search === '?frame';

  async function listenAll(names, log) {
    for (const name of names) {
      log[name] = [];
      await bridge.listen('e2e-mixed', (event) => {
        log.order.push(name);
        log[name].push(JSON.stringify(event));
        event.event = 'changed by ' + name;
        event.added = name;
        if (event.payload !== null && typeof event.payload === 'object') {
          event.payload.i = -1;
          event.payload.list.push(name);
        }
      });
    }
  }

  // Listens to "e2e-done"; gives {done}, the promise of its payload.
  async function listenForDone() {
    let resolveDone;
    const done = new Promise((resolve) => { resolveDone = resolve; });
    await bridge.listen('e2e-done', (event) => resolveDone(event.payload));
    return { done };
  }

  if (inFrame) {
    (async function () {
      const log = { order: [] };
      await listenAll(['d', 'e'], log);
      const { done } = await listenForDone();
      parent.postMessage({ listening: true }, location.origin);
      await done;
      parent.postMessage({ log }, location.origin);
    })().catch((error) => parent.postMessage({ error: String(error) }, location.origin));
    return;
  }

  window.zpSharedEvents = async function (count) {
    const timeout = (ms) => new Promise((resolve) => setTimeout(() => resolve(null), ms));
    const frame = document.createElement('iframe');
    let frameListens;
    const listening = new Promise((resolve) => { frameListens = resolve; });
    const frameLog = new Promise((resolve) => {
      window.addEventListener('message', (message) => {
        if (message.source !== frame.contentWindow) return;
        if (message.data.error) frameListens(message.data.error);
        if (message.data.listening) frameListens(true);
        if (message.data.log) resolve(message.data.log);
      });
    });
    frame.src = location.pathname + '?frame';
    document.body.appendChild(frame);
    const listened = await Promise.race([listening, timeout(20000)]);
    if (listened !== true) return { error: 'the frame did not listen: ' + listened };

    const log = { order: [] };
    await listenAll(['a', 'b', 'c'], log);
    const { done } = await listenForDone();
    await bridge.invoke('e2e_emit_mixed', { count });
    return {
      done: await Promise.race([done, timeout(20000)]),
      page: log,
      frame: await Promise.race([frameLog, timeout(20000)]),
    };
  };
})();
