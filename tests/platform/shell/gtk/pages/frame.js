'use strict';
// Runs the calls named in the fragment and reports their outcomes to the
// embedding page, which may be of another origin.
(async function () {
  const request = JSON.parse(decodeURIComponent(location.hash.slice(1)));
  const bridge = window.__zephandorBridge;
  const results = [];
  for (const c of request.calls) {
    // Arguments too large for a fragment are made here.
    const args = c.repeat ? { s: 'x'.repeat(c.repeat) } : c.args;
    try {
      results.push({ command: c.command, ok: true, value: await bridge.invoke(c.command, args) });
    } catch (error) {
      results.push({ command: c.command, ok: false, value: error });
    }
  }
  parent.postMessage({ id: request.id, origin: window.origin, bridge: typeof bridge, results }, '*');
})();
