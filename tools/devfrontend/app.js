'use strict';
// The development page of the window "main": every one of the program's ten
// commands, the four events, the capture and permission states and a level
// meter, all through window.__zephandorBridge.
(function () {
  const bridge = window.__zephandorBridge;
  const $ = (id) => document.getElementById(id);
  const log = $('log');
  let audioCount = 0;

  function show(line) {
    const entry = document.createElement('div');
    entry.textContent = new Date().toISOString().slice(11, 23) + '  ' + line;
    log.prepend(entry);
    while (log.childNodes.length > 300) log.lastChild.remove();
  }

  if (!bridge) {
    show('no window.__zephandorBridge: this page runs outside the shell');
    return;
  }

  async function call(command, args) {
    try {
      const answer = await bridge.invoke(command, args);
      show(command + ' -> ' + JSON.stringify(answer));
      return answer;
    } catch (error) {
      show(command + ' rejected: ' + JSON.stringify(error));
      return undefined;
    }
  }

  function onUpdate(bytes) {
    let update;
    try {
      update = zpProto.decodeUpdate(Uint8Array.from(bytes));
    } catch (error) {
      show('audio-update-proto: cannot decode: ' + error.message);
      return;
    }
    if (update.captureState) $('capture-state').textContent = update.captureState;
    if (update.microphonePermissions) $('microphone-permission').textContent = update.microphonePermissions;
    if (update.speakerPermissions) $('speaker-permission').textContent = update.speakerPermissions;
    if (update.captureError) show('capture error ' + JSON.stringify(update.captureError));
    if (update.audioData) {
      $('audio-count').textContent = String(++audioCount);
      const { rms, peak } = zpProto.level(update.audioData.data);
      $('level').textContent = (isFinite(rms) ? rms.toFixed(1) : '-inf') + ' dBFS rms, ' +
        (isFinite(peak) ? peak.toFixed(1) : '-inf') + ' peak';
      const fill = isFinite(rms) ? Math.max(0, Math.min(1, (rms + 60) / 60)) : 0;
      $('meter-fill').style.width = (fill * 100).toFixed(0) + '%';
    } else {
      show('audio-update-proto ' + JSON.stringify(update));
    }
  }

  bridge.listen('audio-update-proto', (event) => onUpdate(event.payload))
    .then(() => {
      // The permission states sent before the page listened were missed: ask again.
      for (const request of ['checkMicrophone', 'checkSpeaker']) {
        call('audio_request', { proto: zpProto.encodeRequest(request, []) });
      }
    })
    .catch((e) => show('listen failed: ' + e));
  for (const name of ['open-urls', 'meeting-join', 'meeting-ignore']) {
    bridge.listen(name, (event) => show(name + ' ' + JSON.stringify(event.payload))).catch((e) => show('listen failed: ' + e));
  }

  for (const button of document.querySelectorAll('button[data-request]')) {
    button.addEventListener('click', () => {
      const inputs = (button.dataset.inputs || '').split(',').filter(Boolean).map(Number);
      call('audio_request', { proto: zpProto.encodeRequest(button.dataset.request, inputs) });
    });
  }

  const meetings = [
    { id: 'meeting-1', title: 'Weekly planning', starts: '10:00' },
    { id: 'meeting-2', title: 'Design review', starts: '11:30' },
  ];
  const on = (id, handler) => $(id).addEventListener('click', handler);
  on('show-app', () => call('show_app'));
  on('cold-start-urls', () => call('get_cold_start_urls'));
  on('audio-configuration', async () => {
    const text = await call('get_audio_configuration_json');
    if (typeof text === 'string') show('configuration: ' + JSON.stringify(JSON.parse(text)));
  });
  on('identify-user', () => {
    const id = $('user-id').value;
    call('identify_user', id ? { id } : {});
  });
  on('recording-started', () => call('audio_recording_state_changed', { state: 'started' }));
  on('recording-stopped', () => call('audio_recording_state_changed', { state: 'stopped' }));
  // The meeting bytes are the page's own: here, the UTF-8 of a JSON list.
  on('show-prompt', () => call('show_meeting_prompt', {
    compact: $('compact').checked,
    proto: Array.from(new TextEncoder().encode(JSON.stringify(meetings))),
  }));
  on('upcoming-meetings', async () => {
    const bytes = await call('get_upcoming_meetings');
    if (Array.isArray(bytes)) show('meetings: ' + new TextDecoder().decode(Uint8Array.from(bytes)));
  });
  on('ignore-meeting', () => call('meeting_prompt_ignore_meeting', { id: $('meeting-id').value }));
  on('join-meeting', () => call('meeting_prompt_select_meeting', { id: $('meeting-id').value, join: true }));
  on('select-meeting', () => call('meeting_prompt_select_meeting', { id: $('meeting-id').value, join: false }));

  call('get_cold_start_urls');
})();
