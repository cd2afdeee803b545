// Status page of the KLX 714: polls the management API every two seconds.
// The session is an HttpOnly cookie set by /api/login; nothing is stored here.
'use strict';

const REFRESH_MS = 2000;
const PLOT_WINDOW_MS = 10 * 60 * 1000;

const $ = (id) => document.getElementById(id);
const history = new Map();   // object id -> [[time ms, value]]
let timer = null;
let role = 'viewer';

async function api(path, options = {}) {
  const init = { credentials: 'same-origin', ...options };
  if (init.body !== undefined) {
    init.headers = { 'Content-Type': 'application/json' };
    init.body = JSON.stringify(init.body);
  }
  const response = await fetch('/api/' + path, init);
  if (response.status === 401 && path !== 'login') {
    showLogin();
    throw new Error('login required');
  }
  const data = await response.json().catch(() => ({}));
  if (!response.ok) throw new Error(data.error || response.statusText);
  return data;
}

function cell(row, text, className) {
  const td = row.insertCell();
  td.textContent = text === undefined || text === null ? '' : String(text);
  if (className) td.className = className;
  return td;
}

function fill(tableId, items, addRow) {
  const body = $(tableId).tBodies[0];
  body.replaceChildren();
  for (const item of items) addRow(body.insertRow(), item);
}

function valueText(v) {
  if (typeof v === 'number') return Number.isInteger(v) ? String(v) : v.toFixed(2);
  if (typeof v === 'boolean') return v ? 'true' : 'false';
  if (v === null || v === undefined) return '';
  return typeof v === 'object' ? JSON.stringify(v) : String(v);
}

function flags(td, f) {
  if (!f) return;
  for (const [key, label] of [['in_alarm', 'alarm'], ['fault', 'fault'], ['overridden', 'overridden'],
                              ['out_of_service', 'out of service']]) {
    const span = document.createElement('span');
    span.className = 'flag' + (f[key] ? ' on' : '');
    span.textContent = label;
    td.append(span);
  }
}

function showLogin() {
  if (timer) clearInterval(timer);
  timer = null;
  $('status-panel').hidden = true;
  $('who').hidden = true;
  $('login-panel').hidden = false;
}

function showStatus(session) {
  role = session.role;
  $('user').textContent = session.user + ' (' + session.role + ')';
  $('who').hidden = false;
  $('login-panel').hidden = true;
  $('status-panel').hidden = false;
  refresh();
  if (!timer) timer = setInterval(refresh, REFRESH_MS);
}

function renderDevice(d) {
  $('device-name').textContent = d.name || '';
  const facts = [['Instance', d.instance], ['Program', d.program], ['System status', d.system_status],
                 ['Uptime', Math.floor(d.uptime_s / 60) + ' min'], ['Clock', d.clock], ['Firmware', d.firmware],
                 ['Objects', d.objects], ['Model', d.model]];
  const dl = $('device');
  dl.replaceChildren();
  for (const [k, v] of facts) {
    const dt = document.createElement('dt');
    dt.textContent = k;
    const dd = document.createElement('dd');
    dd.textContent = valueText(v);
    dd.dataset.fact = k;
    dl.append(dt, dd);
  }
}

function renderObjects(list) {
  const now = Date.now();
  fill('objects', list.filter((o) => o.type !== 'device'), (row, o) => {
    row.dataset.id = o.id;
    if (o.event_state && o.event_state !== 'normal') row.className = 'alarm';
    cell(row, o.id);
    cell(row, o.name);
    cell(row, valueText(o.present_value) + (o.units && !/^\d+$/.test(o.units) ? ' ' + o.units : ''), 'num');
    flags(row.insertCell(), o.status_flags);
    cell(row, o.event_state);
  });
  for (const o of list) {
    if (typeof o.present_value !== 'number') continue;
    const points = history.get(o.id) || [];
    points.push([now, o.present_value]);
    while (points.length && points[0][0] < now - PLOT_WINDOW_MS) points.shift();
    history.set(o.id, points);
  }
  const select = $('plot-object');
  if (select.options.length === 0) {
    for (const o of list) {
      if (typeof o.present_value !== 'number') continue;
      select.add(new Option(o.id + ' ' + (o.name || ''), o.id));
    }
  }
}

function transitionToAck(a) {
  // The transition of the present event state, if not yet acknowledged.
  const key = a.event_state === 'normal' ? 'to_normal' : a.event_state === 'fault' ? 'to_fault' : 'to_offnormal';
  if (a.acked && a.acked[key] === false) return a.event_state;
  for (const [k, state] of [['to_offnormal', 'offnormal'], ['to_fault', 'fault'], ['to_normal', 'normal']])
    if (a.acked && a.acked[k] === false) return state;
  return null;
}

function renderAlarms(list) {
  $('alarms-none').hidden = list.length !== 0;
  $('alarms').hidden = list.length === 0;
  fill('alarms', list, (row, a) => {
    row.dataset.id = a.id;
    if (a.event_state !== 'normal') row.className = 'alarm';
    cell(row, a.id);
    cell(row, a.name);
    cell(row, a.event_state);
    const times = a.event_times || {};
    cell(row, times.to_offnormal || times.to_fault || times.to_normal || '');
    const state = transitionToAck(a);
    cell(row, state || '');
    const td = row.insertCell();
    if (state) {
      const button = document.createElement('button');
      button.type = 'button';
      button.textContent = 'Acknowledge';
      button.className = 'ack';
      button.disabled = role === 'viewer';
      button.addEventListener('click', async () => {
        button.disabled = true;
        try {
          await api('alarms/ack', { method: 'POST', body: { object: a.id, state } });
        } catch (e) {
          alert('Acknowledge failed: ' + e.message);
        }
        refresh();
      });
      td.append(button);
    }
  });
}

function renderRouting(r) {
  fill('routing', r.networks, (row, n) => {
    cell(row, n.network, 'num');
    cell(row, n.port);
    cell(row, n.direct ? 'direct' : n.router);
  });
}

function renderMstp(m) {
  $('mstp-none').hidden = m.stations.length !== 0;
  $('mstp').hidden = m.stations.length === 0;
  fill('mstp', m.stations, (row, s) => {
    cell(row, s.mac, 'num');
    cell(row, s.last_seen);
    cell(row, s.line ? s.line.rx_frames : '', 'num');
  });
  const p = m.packets;
  $('packets').textContent = 'MS/TP rx ' + p.mstp.rx + ', errors ' + p.mstp.errors + ' | BACnet/IP rx ' + p.ip.rx +
      ', tx ' + p.ip.tx + ', errors ' + p.ip.errors;
}

function drawPlot() {
  const canvas = $('plot');
  const ratio = window.devicePixelRatio || 1;
  const width = canvas.clientWidth || canvas.width;
  const height = canvas.clientHeight || canvas.height;
  canvas.width = width * ratio;
  canvas.height = height * ratio;
  const g = canvas.getContext('2d');
  g.scale(ratio, ratio);
  g.clearRect(0, 0, width, height);
  const points = history.get($('plot-object').value) || [];
  const left = 60, right = 10, top = 10, bottom = 24;
  const now = Date.now();
  const t0 = now - PLOT_WINDOW_MS;
  let lo = Math.min(...points.map((p) => p[1]));
  let hi = Math.max(...points.map((p) => p[1]));
  if (!points.length) { lo = 0; hi = 1; }
  if (hi - lo < 1e-6) { lo -= 1; hi += 1; }
  const x = (t) => left + (t - t0) / PLOT_WINDOW_MS * (width - left - right);
  const y = (v) => top + (hi - v) / (hi - lo) * (height - top - bottom);
  g.strokeStyle = '#d5dde5';
  g.fillStyle = '#5c6b7a';
  g.font = '11px system-ui, sans-serif';
  g.lineWidth = 1;
  for (let i = 0; i <= 4; ++i) {
    const v = lo + (hi - lo) * i / 4;
    g.beginPath(); g.moveTo(left, y(v)); g.lineTo(width - right, y(v)); g.stroke();
    g.fillText(v.toFixed(2), 4, y(v) + 4);
  }
  for (let m = 0; m <= 10; m += 2) {
    const t = now - m * 60000;
    g.fillText(m === 0 ? 'now' : '-' + m + ' min', x(t) - 14, height - 6);
  }
  g.strokeStyle = '#1f6feb';
  g.lineWidth = 2;
  g.beginPath();
  points.forEach((p, i) => (i ? g.lineTo(x(p[0]), y(p[1])) : g.moveTo(x(p[0]), y(p[1]))));
  g.stroke();
}

async function refresh() {
  try {
    const s = await api('status');
    renderDevice(s.device);
    renderObjects(s.objects);
    renderAlarms(s.alarms);
    renderRouting(s.routing);
    renderMstp(s.mstp);
    drawPlot();
    $('refreshed').textContent = new Date().toLocaleTimeString();
  } catch (e) {
    $('refreshed').textContent = 'failed: ' + e.message;
  }
}

$('login-form').addEventListener('submit', async (event) => {
  event.preventDefault();
  $('login-error').textContent = '';
  try {
    const session = await api('login', { method: 'POST',
                                         body: { user: $('login-user').value, password: $('login-password').value } });
    $('login-password').value = '';
    showStatus(session);
  } catch (e) {
    $('login-error').textContent = e.message;
  }
});

$('logout').addEventListener('click', async () => {
  await api('logout', { method: 'POST' }).catch(() => {});
  showLogin();
});

$('plot-object').addEventListener('change', drawPlot);

api('session').then(showStatus).catch(showLogin);
