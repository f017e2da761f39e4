'use strict';
// Both this page and the frame it loads from another port of the same host
// try to relax document.domain to the host; the frame then reaches for this
// page's bridge.
(function () {
  function relax() {
    try {
      document.domain = '127.0.0.1';
      return 'relaxed';
    } catch (error) {
      return error.name;
    }
  }

  if (window.parent !== window) {
    // The frame.
    const request = JSON.parse(decodeURIComponent(location.hash.slice(1)));
    const relaxed = relax();
    (async function () {
      let outcome;
      try {
        outcome = { ok: true, value: await window.parent.__zephandorBridge.invoke('plugin:os|platform') };
      } catch (error) {
        outcome = { ok: false, value: String((error && error.name) || error) };
      }
      window.parent.postMessage({ id: request.id, origin: window.origin, relaxed, outcome }, '*');
    })();
    return;
  }

  window.zpDomain = async function (frameSrc) {
    const relaxed = relax();
    let own;
    try {
      own = { ok: true, value: await window.__zephandorBridge.invoke('plugin:os|platform') };
    } catch (error) {
      own = { ok: false, value: error };
    }
    const frame = await window.zpFrame(frameSrc, [], false);
    return { origin: window.origin, relaxed, own, frame };
  };
})();
