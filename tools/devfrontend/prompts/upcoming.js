'use strict';
// The prompt window's page: reads the meetings the main page stored and
// answers with a join or an ignore.
(async function () {
  const bridge = window.__zephandorBridge;
  const list = document.getElementById('meetings');
  if (!bridge) {
    list.textContent = 'no window.__zephandorBridge: this page runs outside the shell';
    return;
  }
  let meetings = [];
  try {
    const bytes = await bridge.invoke('get_upcoming_meetings');
    meetings = JSON.parse(new TextDecoder().decode(Uint8Array.from(bytes)) || '[]');
  } catch (error) {
    list.textContent = 'cannot read the meetings: ' + JSON.stringify(error);
    return;
  }
  list.textContent = meetings.length ? '' : 'No meetings.';
  for (const meeting of meetings) {
    const row = document.createElement('div');
    row.className = 'meeting';
    const label = document.createElement('span');
    label.textContent = (meeting.starts || '') + '  ' + (meeting.title || meeting.id) + '  ';
    const join = document.createElement('button');
    join.textContent = 'Join';
    join.addEventListener('click', () => bridge.invoke('meeting_prompt_select_meeting', { id: String(meeting.id), join: true }));
    const ignore = document.createElement('button');
    ignore.textContent = 'Ignore';
    ignore.addEventListener('click', () => {
      bridge.invoke('meeting_prompt_ignore_meeting', { id: String(meeting.id) });
      row.remove();
    });
    row.append(label, join, ignore);
    list.append(row);
  }
})();
