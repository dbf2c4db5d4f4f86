// The unit's page: follows the bridge's event stream (never polls), switches
// outputs with the bearer token, and draws each counter's last ten minutes.
// Every text from outside (datagrams, identity, error descriptions) goes in
// as text, never as markup.
'use strict';

(() => {
  const TOKEN_KEY = 'veltra-bridge-token';
  const TREND_SPAN_MS = 10 * 60 * 1000;
  const TREND_MIN_GAP_MS = 1000;
  const MAX_EVENTS = 50;
  const MAX_PAINTS = 200;
  const HIDDEN_PAUSE_MS = 10000;
  const SVG = 'http://www.w3.org/2000/svg';

  const GROUPS = [
    { id: 'di', name: '接点入力', prefix: 'DI', count: 16, kind: 'input' },
    { id: 'cnt', name: 'カウンタ入力', prefix: 'CNT', count: 16, kind: 'counter' },
    { id: 'do', name: 'リレー出力', prefix: 'DO', count: 8, kind: 'output', path: 'relay' },
    { id: 'tr', name: 'ＴＲ出力', prefix: 'TR', count: 2, kind: 'output', path: 'tr' },
  ];

  const $ = (id) => document.getElementById(id);
  const cells = new Map(); // channel name -> { group, n, ind, ... }
  const byOutput = new Map(); // "relay/4" -> channel name
  const trend = new Map(); // "CNT3" -> [[epoch_ms, value], ...]
  const pulses = new Map(); // "relay/4" -> the time (performance.now()) it ends
  const state = { writable: null, link: null, readingTime: '', readingAt: 0, tick: 0 };
  // What the tests and the latency measurement read: one entry per change
  // message, when it came and when its indicators had been painted.
  const stats = { paints: [] };
  window.veltraConsole = stats;

  // "Ｃｈ．１" to "Ｃｈ．９" with a full-width digit, "Ｃｈ．10" on.
  function channelCaption(n) {
    return 'Ｃｈ．' + (n < 10 ? String.fromCharCode(0xff10 + n) : String(n));
  }

  function el(tag, className, text) {
    const node = document.createElement(tag);
    if (className) node.className = className;
    if (text !== undefined) node.textContent = text;
    return node;
  }

  function clock(iso) {
    return typeof iso === 'string' && iso.length >= 19 ? iso.slice(11, 19) : '';
  }

  function build() {
    for (const group of GROUPS) {
      const grid = $(group.id);
      for (let n = 1; n <= group.count; n++) {
        const name = group.prefix + n;
        const caption = channelCaption(n);
        const cell = el('div', 'cell');
        const label = el('span', 'ch', caption);
        label.setAttribute('aria-hidden', 'true');
        cell.append(label);
        const entry = { group, n, name, caption, cell };
        if (group.kind === 'counter') {
          entry.ind = el('output', 'cnt', '');
          entry.svg = document.createElementNS(SVG, 'svg');
          entry.svg.setAttribute('class', 'trend');
          entry.svg.setAttribute('viewBox', '0 0 100 20');
          entry.svg.setAttribute('preserveAspectRatio', 'none');
          entry.svg.setAttribute('role', 'img');
          const frame = document.createElementNS(SVG, 'rect');
          frame.setAttribute('class', 'frame');
          frame.setAttribute('width', '100');
          frame.setAttribute('height', '20');
          entry.line = document.createElementNS(SVG, 'polyline');
          entry.svg.append(frame, entry.line);
          cell.append(entry.ind, entry.svg);
          trend.set(name, []);
        } else {
          entry.ind = el('output', 'ind', '');
          cell.append(entry.ind);
        }
        entry.ind.id = 'ind-' + name;
        entry.ind.setAttribute('aria-live', 'off');
        if (group.kind === 'output') {
          entry.output = group.path + '/' + n;
          byOutput.set(entry.output, name);
          entry.buttons = el('div', 'buttons');
          entry.buttons.hidden = true;
          entry.on = button('ＯＮ', 'on-' + name, group.name + ' ' + caption + ' ＯＮ');
          entry.off = button('ＯＦＦ', 'off-' + name, group.name + ' ' + caption + ' ＯＦＦ');
          entry.pulse = button('Pulse', 'pulse-' + name, group.name + ' ' + caption + ' pulse');
          entry.pulse.lang = 'en';
          entry.on.addEventListener('click', () => write(entry, { on: true }, entry.on));
          entry.off.addEventListener('click', () => write(entry, { on: false }, entry.off));
          entry.pulse.addEventListener('click', () => pulseClick(entry));
          entry.buttons.append(entry.on, entry.off, entry.pulse);
          entry.msg = el('p', 'msg', '');
          entry.msg.id = 'msg-' + name;
          entry.msg.lang = 'en';
          entry.msg.setAttribute('role', 'status');
          cell.append(entry.buttons, entry.msg);
        }
        cells.set(name, entry);
        paintChannel(entry, undefined);
        grid.append(cell);
      }
    }
  }

  function button(text, id, label) {
    const b = el('button', '', text);
    b.type = 'button';
    b.id = id;
    b.setAttribute('aria-label', label);
    return b;
  }

  function paintChannel(entry, value) {
    entry.value = value;
    const known = value !== undefined && value !== null;
    const label = entry.group.name + ' ' + entry.caption + ': ';
    if (entry.group.kind === 'counter') {
      entry.ind.textContent = known ? String(value) : '';
      entry.ind.setAttribute('aria-label', label + (known ? String(value) : 'unknown'));
      return;
    }
    const on = value === 'ON';
    entry.ind.textContent = known ? (on ? 'ON' : 'OFF') : '';
    entry.ind.classList.toggle('on', known && on);
    entry.ind.classList.toggle('off', known && !on);
    entry.ind.dataset.state = known ? (on ? 'ON' : 'OFF') : '';
    entry.ind.setAttribute('aria-label', label + (known ? (on ? 'ON' : 'OFF') : 'unknown'));
  }

  // The page's own bound: at most one point a second per counter, none older
  // than the span.
  function addTrendPoint(name, epochMs, value) {
    const points = trend.get(name);
    if (!points || !Number.isFinite(epochMs) || typeof value !== 'number') return;
    const last = points[points.length - 1];
    if (last && epochMs < last[0]) return;
    if (last && epochMs - last[0] < TREND_MIN_GAP_MS && points.length > 1) last[1] = value;
    else points.push([epochMs, value]);
    while (points.length && points[0][0] < epochMs - TREND_SPAN_MS) points.shift();
  }

  function drawTrend(name) {
    const entry = cells.get(name);
    const points = trend.get(name);
    const now = Date.now() - (state.skewMs || 0);
    const from = now - TREND_SPAN_MS;
    const shown = points.filter((p) => p[0] >= from);
    if (entry.value !== undefined && shown.length) shown.push([now, shown[shown.length - 1][1]]);
    let low = Infinity;
    let high = -Infinity;
    for (const [, v] of shown) {
      low = Math.min(low, v);
      high = Math.max(high, v);
    }
    const range = high - low || 1;
    const coords = shown.map(([t, v]) => {
      const x = ((t - from) / TREND_SPAN_MS) * 100;
      const y = 18 - ((v - low) / range) * 16;
      return x.toFixed(2) + ',' + y.toFixed(2);
    });
    entry.line.setAttribute('points', coords.join(' '));
    const summary = shown.length
      ? 'trend of the last 10 minutes, from ' + low + ' to ' + high
      : 'trend of the last 10 minutes: no samples yet';
    entry.svg.setAttribute('aria-label', entry.group.name + ' ' + entry.caption + ' ' + summary);
  }

  function drawTrends() {
    for (const name of trend.keys()) drawTrend(name);
  }

  function applyChannels(channels, iso) {
    const epochMs = Date.parse(iso);
    for (const [name, value] of Object.entries(channels)) {
      const entry = cells.get(name);
      if (!entry) continue;
      paintChannel(entry, value);
      if (entry.group.kind === 'counter') {
        addTrendPoint(name, epochMs, value);
        drawTrend(name);
      }
    }
  }

  function setReading(iso, ageMs) {
    if (typeof iso !== 'string') return;
    const epochMs = Date.parse(iso);
    if (Number.isFinite(epochMs) && Number.isFinite(ageMs)) state.skewMs = Date.now() - ageMs - epochMs;
    state.readingTime = iso;
    state.readingEpoch = epochMs;
    paintReading();
  }

  function paintReading() {
    if (!state.readingTime) return;
    const ageS = Math.max(0, (Date.now() - (state.skewMs || 0) - state.readingEpoch) / 1000);
    const age = ageS < 10 ? ageS.toFixed(1) : String(Math.round(ageS));
    $('reading').textContent = clock(state.readingTime) + ' (' + age + ' s ago)';
  }

  function setLink(link, announce) {
    if (!link || typeof link !== 'object') return;
    const before = state.link;
    state.link = link;
    const node = $('link');
    const up = link.state === 'up';
    node.className = 'link ' + (up ? 'up' : 'down');
    const since = link.since ? ' since ' + clock(link.since) : '';
    node.textContent = up
      ? 'up' + since
      : 'down' + since + ': error ' + link.error + ' ' + (link.description || '');
    if (announce && (!before || before.state !== link.state || before.error !== link.error)) {
      $('announce').textContent = up ? 'Link to the unit up' : 'Link to the unit down: error ' + link.error + ' ' + (link.description || '');
    }
    paintReading();
  }

  function setWritable(writable) {
    if (typeof writable !== 'boolean') return;
    state.writable = writable;
    $('controls').hidden = !writable;
    $('readonly').hidden = writable;
    for (const entry of cells.values()) if (entry.buttons) entry.buttons.hidden = !writable;
    paintToken();
  }

  function setEvents(list) {
    const box = $('events');
    box.replaceChildren();
    for (const item of list.slice(0, MAX_EVENTS).reverse()) addEvent(item);
  }

  function addEvent(item) {
    if (!item || typeof item.text !== 'string') return;
    const box = $('events');
    const li = el('li');
    const time = el('time', '', clock(item.time));
    if (typeof item.time === 'string') time.dateTime = item.time;
    li.append(time, el('span', '', item.text));
    box.prepend(li);
    while (box.children.length > MAX_EVENTS) box.lastChild.remove();
    $('events-empty').hidden = true;
  }

  function setPulses(list) {
    pulses.clear();
    for (const p of list || []) if (p && typeof p.output === 'string') pulses.set(p.output, performance.now() + (p.off_in_ms || 0));
    paintPulses();
  }

  function paintPulses() {
    const now = performance.now();
    const parts = [];
    for (const entry of cells.values()) if (entry.output) entry.cell.classList.toggle('pulsing', pulses.has(entry.output));
    for (const [output, end] of pulses) {
      const name = byOutput.get(output);
      const entry = name && cells.get(name);
      const who = entry ? entry.group.name + ' ' + entry.caption : output;
      parts.push(who + ': off in ' + (Math.max(0, end - now) / 1000).toFixed(1) + ' s');
    }
    $('pulses').textContent = parts.length ? parts.join(', ') : 'none';
  }

  // ---- the stream ----------------------------------------------------------

  let source = null;
  let retryMs = 1000;
  let retryTimer = 0;
  let hiddenTimer = 0;

  function setStream(text, reconnecting) {
    const node = $('stream');
    node.textContent = text;
    node.classList.toggle('reconnecting', reconnecting);
  }

  function connect() {
    const es = new EventSource('/api/v1/events');
    source = es;
    es.addEventListener('open', () => {
      retryMs = 1000;
      setStream('live', false);
    });
    es.addEventListener('error', () => {
      if (es !== source) return;
      setStream('reconnecting…', true);
      if (es.readyState === EventSource.CLOSED) {
        // Refused outright (the bridge answered with an error): a new
        // stream after a growing pause, which starts with a snapshot.
        // Otherwise the browser reconnects by itself, with Last-Event-ID.
        source = null;
        retryTimer = setTimeout(connect, retryMs);
        retryMs = Math.min(retryMs * 2, 30000);
      }
    });
    for (const [type, handler] of Object.entries(handlers)) {
      es.addEventListener(type, (message) => {
        let data;
        try {
          data = JSON.parse(message.data);
        } catch (e) {
          return;
        }
        if (data && typeof data === 'object') handler(data, message);
      });
    }
  }

  function disconnect() {
    clearTimeout(retryTimer);
    if (source) source.close();
    source = null;
  }

  // A browser keeps at most six connections to one server, and each open
  // stream holds one: a tab left in the background gives its stream up, so
  // that other tabs of the page can still load and switch. Shown again, it
  // starts over from a snapshot.
  document.addEventListener('visibilitychange', () => {
    clearTimeout(hiddenTimer);
    if (document.hidden) {
      hiddenTimer = setTimeout(() => {
        disconnect();
        setStream('paused while the tab is hidden', false);
      }, HIDDEN_PAUSE_MS);
    } else if (!source) {
      clearTimeout(retryTimer);
      retryMs = 1000;
      setStream('reconnecting…', true);
      connect();
      loadTrend();
    }
  });

  const handlers = {
    snapshot(data) {
      const channels = {};
      for (const name of cells.keys()) if (name in data) channels[name] = data[name];
      for (const entry of cells.values()) if (!(entry.name in channels)) paintChannel(entry, undefined);
      if (typeof data.time === 'string') {
        setReading(data.time, data.age_ms);
        applyChannels(channels, data.time);
      }
      if (typeof data.identity === 'string') $('identity').textContent = data.identity;
      setWritable(data.writable);
      setLink(data.link, state.link !== null);
      setPulses(data.pulses);
      if (Array.isArray(data.events)) setEvents(data.events);
      setStream('live', false);
      drawTrends();
    },
    change(data, message) {
      const received = Date.now();
      if (data.channels && typeof data.channels === 'object') applyChannels(data.channels, data.time);
      setReading(data.time, 0);
      recordPaint(message.lastEventId, data, received);
    },
    link(data) {
      setLink(data, true);
    },
    event(data) {
      addEvent(data);
    },
    pulse(data) {
      if (typeof data.output !== 'string') return;
      if (data.state === 'start') pulses.set(data.output, performance.now() + (data.off_in_ms || 0));
      else pulses.delete(data.output);
      paintPulses();
    },
  };

  // The frame after the change is the one that shows it: its callback, then
  // a task after it, comes once the indicators have been painted.
  function recordPaint(id, data, received) {
    requestAnimationFrame(() => {
      setTimeout(() => {
        stats.paints.push({ id, time: data.time, channels: Object.keys(data.channels || {}), received, painted: Date.now() });
        if (stats.paints.length > MAX_PAINTS) stats.paints.shift();
      }, 0);
    });
  }

  // ---- switching -----------------------------------------------------------

  function token() {
    return sessionStorage.getItem(TOKEN_KEY) || '';
  }

  function paintToken(message) {
    const has = token() !== '';
    $('token-forget').disabled = !has;
    $('token-state').textContent = message || (has ? 'Token kept for this tab only.' : 'No token: enter it to switch outputs.');
  }

  function askToken(message) {
    paintToken(message);
    $('token').focus();
  }

  function pulseClick(entry) {
    const field = $('pulse-ms');
    const ms = Number(field.value);
    if (!Number.isInteger(ms) || ms < 50 || ms > 60000) {
      showMessage(entry, 'the pulse width must be a whole number from 50 to 60000 ms', true);
      field.focus();
      return;
    }
    write(entry, { pulse_ms: ms }, entry.pulse);
  }

  function showMessage(entry, text, error) {
    entry.msg.textContent = text;
    entry.msg.classList.toggle('error', !!error);
  }

  function applyGroup(group) {
    if (group && typeof group === 'object') applyChannels(group, '');
  }

  async function write(entry, body, trigger) {
    if (trigger.getAttribute('aria-busy') === 'true') return;
    const secret = token();
    if (!secret) {
      askToken('Enter the token first: switching needs it.');
      return;
    }
    trigger.setAttribute('aria-busy', 'true');
    showMessage(entry, 'sending…', false);
    let response;
    let data = {};
    try {
      response = await fetch('/api/v1/' + entry.output, {
        method: 'PUT',
        headers: { Authorization: 'Bearer ' + secret, 'Content-Type': 'application/json' },
        body: JSON.stringify(body),
        cache: 'no-store',
        credentials: 'omit',
        redirect: 'error',
      });
      data = await response.json().catch(() => ({}));
    } catch (e) {
      trigger.removeAttribute('aria-busy');
      showMessage(entry, 'no answer from the bridge', true);
      return;
    }
    trigger.removeAttribute('aria-busy');
    const status = response.status;
    if (status === 200) {
      applyGroup(data.group);
      showMessage(entry, 'read back: ' + data.state + (data.pulse_ms ? ' (pulse of ' + data.pulse_ms + ' ms)' : ''), false);
    } else if (status === 409) {
      applyGroup(data.group);
      showMessage(entry, 'the unit did not take it: read back ' + data.state, true);
    } else if (status === 401 || status === 403) {
      if (status === 401) sessionStorage.removeItem(TOKEN_KEY);
      showMessage(entry, status === 401 ? 'the token was not accepted' : String(data.message || 'not allowed'), true);
      askToken(status === 401 ? 'The token was not accepted: enter it again.' : String(data.message || 'Not allowed.'));
    } else if ((status === 503 || status === 504) && data.error !== undefined) {
      showMessage(entry, 'link error ' + data.error + ': ' + (data.description || ''), true);
    } else {
      showMessage(entry, 'error ' + status + ': ' + String(data.message || data.description || ''), true);
    }
  }

  function wireControls() {
    $('token-form').addEventListener('submit', (e) => {
      e.preventDefault();
      const field = $('token');
      const value = field.value.trim();
      field.value = '';
      if (!value) {
        askToken('Enter a token.');
        return;
      }
      sessionStorage.setItem(TOKEN_KEY, value);
      paintToken('Token kept for this tab only.');
    });
    $('token-forget').addEventListener('click', () => {
      sessionStorage.removeItem(TOKEN_KEY);
      paintToken('Token forgotten.');
      $('token').focus();
    });
  }

  async function loadTrend() {
    try {
      const response = await fetch('/api/v1/trend', { cache: 'no-store', credentials: 'omit' });
      if (!response.ok) return;
      const data = await response.json();
      for (const [name, points] of Object.entries(data)) {
        const mine = trend.get(name);
        if (!mine || !Array.isArray(points)) continue;
        const later = mine.slice();
        mine.length = 0;
        for (const p of points) if (Array.isArray(p) && p.length === 2) addTrendPoint(name, p[0], p[1]);
        for (const p of later) addTrendPoint(name, p[0], p[1]);
      }
      drawTrends();
    } catch (e) {
      // The stream still extends the trend from here on.
    }
  }

  build();
  wireControls();
  paintToken();
  connect();
  loadTrend();
  // A clock of its own for what ages between messages: the reading's age,
  // the pulses' time left, and the trends' window sliding on.
  setInterval(() => {
    state.tick++;
    paintReading();
    if (pulses.size) paintPulses();
    if (state.tick % 10 === 0) drawTrends();
  }, 500);
})();
