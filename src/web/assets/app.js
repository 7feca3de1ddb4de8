// The supervision page of owl web. Plain script, no framework: every element is made with
// createElement and every text from the data is set as textContent, never parsed as HTML (the
// server's Content-Security-Policy refuses HTML made from strings: Trusted Types).
'use strict';

const pageToken = document.querySelector('meta[name="owl-page-token"]').content;
const SVG = 'http://www.w3.org/2000/svg';

// The most lines the live list keeps: older ones are in the history.
const LIVE_LINES = 200;
// How often the agents are asked for again, and how soon after a message (whose counts move).
const AGENTS_EVERY_MS = 3000;
const AGENTS_AFTER_MESSAGE_MS = 400;

// ---- small helpers -----------------------------------------------------------------------------

// An element with attributes and children; strings become text nodes.
function el(tag, attributes, ...children) {
  const node = document.createElement(tag);
  for (const [name, value] of Object.entries(attributes || {})) {
    if (value !== undefined && value !== null && value !== false) node.setAttribute(name, value === true ? '' : value);
  }
  for (const child of children) node.append(child instanceof Node ? child : document.createTextNode(String(child)));
  return node;
}

function svg(tag, attributes, ...children) {
  const node = document.createElementNS(SVG, tag);
  for (const [name, value] of Object.entries(attributes || {})) node.setAttribute(name, String(value));
  for (const child of children) node.append(child instanceof Node ? child : document.createTextNode(String(child)));
  return node;
}

function two(n) { return String(n).padStart(2, '0'); }

// A time as the page shows it: the browser's local time, to the second.
function shownTime(seconds) {
  const d = new Date(seconds * 1000);
  return `${d.getFullYear()}-${two(d.getMonth() + 1)}-${two(d.getDate())} ${two(d.getHours())}:${two(d.getMinutes())}:${two(d.getSeconds())}`;
}

function sender(id) { return id === '' ? '(no sender)' : id; }

function mark(name) {
  const count = Number(document.body.dataset[name] || 0) + 1;
  document.body.dataset[name] = String(count);
}

async function answerOf(response) {
  let body = null;
  try { body = await response.json(); } catch (e) { body = null; }
  if (!response.ok) {
    const why = body && typeof body.error === 'string' ? body.error : `${response.status} ${response.statusText}`;
    throw new Error(why);
  }
  return body;
}

async function getJson(path, parameters) {
  const query = new URLSearchParams();
  for (const [name, value] of Object.entries(parameters || {})) if (value !== '' && value !== undefined) query.set(name, value);
  const text = query.toString();
  return answerOf(await fetch(text ? `${path}?${text}` : path, { credentials: 'same-origin', cache: 'no-store' }));
}

async function postJson(path, body) {
  return answerOf(await fetch(path, {
    method: 'POST',
    credentials: 'same-origin',
    headers: { 'Content-Type': 'application/json', 'X-Owl-Page-Token': pageToken },
    body: JSON.stringify(body),
  }));
}

function notice(text) { document.getElementById('notice').textContent = text; }

// ---- agents ------------------------------------------------------------------------------------

let agents = [];  // the last list, online first
let agentsTimer = null;

function agentRow(agent) {
  const stop = el('button', { type: 'button', class: 'stop', 'data-id': agent.id, title: `stop ${agent.id}` }, 'stop');
  stop.addEventListener('click', () => stopAgent(agent.id, stop));
  const state = el('td', {}, el('span', { class: agent.online ? 'dot online' : 'dot' }), agent.online ? agent.state : `${agent.state}, offline`);
  return el('tr', { 'data-id': agent.id },
    el('td', { class: 'id' }, agent.id),
    state,
    el('td', { class: 'number' }, agent.pending),
    el('td', { class: 'number' }, agent.parked || 0),
    el('td', {}, (agent.groups || []).join(', ')),
    el('td', {}, stop));
}

function drawAgents() {
  const filter = document.getElementById('agent-filter').value.trim().toLowerCase();
  const shown = filter ? agents.filter((a) => a.id.toLowerCase().includes(filter)) : agents;
  const rows = document.createDocumentFragment();
  for (const agent of shown) rows.append(agentRow(agent));
  document.querySelector('#agents tbody').replaceChildren(rows);
  const online = agents.filter((a) => a.online).length;
  document.getElementById('agent-count').textContent =
    `${online} online, ${agents.length - online} offline${filter ? `; ${shown.length} shown` : ''}`;
}

function drawHosts(hosts, now) {
  const block = document.getElementById('hosts-block');
  block.hidden = !hosts || hosts.length === 0;
  if (block.hidden) return;
  const rows = document.createDocumentFragment();
  for (const host of hosts) {
    const seen = Date.parse(host.seen) / 1000;
    const ago = Number.isFinite(seen) ? `${Math.max(0, Math.round(now - seen))} s ago` : host.seen;
    rows.append(el('tr', {}, el('td', { class: 'id' }, host.host), el('td', {}, ago),
      el('td', {}, host.agents.map((a) => a.id).join(', '))));
  }
  document.querySelector('#hosts tbody').replaceChildren(rows);
}

async function loadAgents() {
  clearTimeout(agentsTimer);
  try {
    const answer = await getJson('/api/agents');
    agents = [...answer.agents.online, ...answer.agents.offline];
    drawAgents();
    drawHosts(answer.agents.hosts, answer.now);
    const ids = document.createDocumentFragment();
    for (const agent of agents) ids.append(el('option', { value: agent.id }));
    document.getElementById('agent-ids').replaceChildren(ids);
    mark('agentLoads');
  } catch (error) {
    notice(`cannot list the agents: ${error.message}`);
  }
  agentsTimer = setTimeout(loadAgents, AGENTS_EVERY_MS);
}

function agentsSoon() {
  clearTimeout(agentsTimer);
  agentsTimer = setTimeout(loadAgents, AGENTS_AFTER_MESSAGE_MS);
}

async function stopAgent(id, button) {
  if (!window.confirm(`Stop ${id}? Its process is ended at once and its perch cleared.`)) return;
  button.disabled = true;
  try {
    const outcome = await postJson('/api/stop', { id });
    notice(outcome.stopped.length ? `stopped ${outcome.stopped.join(', ')}` : `nothing to stop for ${id}`);
  } catch (error) {
    notice(`cannot stop ${id}: ${error.message}`);
  }
  loadAgents();
}

// ---- one message, as the live list and the history show it --------------------------------------

function badges(entry) {
  const list = [];
  if (entry.waiting) list.push(el('span', { class: 'badge waiting' }, 'waiting'));
  if (entry.parked) list.push(el('span', { class: 'badge parked', title: entry.failure || '' }, `parked after ${entry.parked}`));
  if (entry.ring) list.push(el('span', { class: 'badge' }, `ring ${entry.ring}`));
  return list;
}

function liveLine(entry) {
  return el('li', { class: 'fresh' },
    el('div', { class: 'head' }, `${shownTime(entry.time)}  ${sender(entry.from)} → ${entry.to}  ${entry.via}`, ...badges(entry)),
    el('div', { class: 'body' }, entry.body));
}

function historyRow(entry) {
  return el('tr', {},
    el('td', { class: 'time' }, shownTime(entry.time)),
    el('td', { class: 'id' }, sender(entry.from)),
    el('td', { class: 'id' }, entry.to),
    el('td', {}, entry.via, ...badges(entry)),
    el('td', { class: 'body' }, entry.body));
}

// ---- the live stream ---------------------------------------------------------------------------

function follow() {
  const state = document.getElementById('stream-state');
  const source = new EventSource('/api/stream');
  // The server's first event, as soon as the page follows (before any message).
  source.addEventListener('ready', () => { state.textContent = 'live'; state.className = 'stream-state live'; mark('streamOpens'); });
  source.addEventListener('error', () => { state.textContent = 'reconnecting…'; state.className = 'stream-state lost'; });
  source.addEventListener('message', (event) => {
    const entry = JSON.parse(event.data);
    const list = document.getElementById('live');
    list.prepend(liveLine(entry));
    while (list.children.length > LIVE_LINES) list.lastElementChild.remove();
    mark('liveMessages');
    agentsSoon();
  });
  source.addEventListener('unreadable', (event) => {
    const spool = JSON.parse(event.data);
    notice(`cannot read the spool of ${spool.id}: ${spool.error}`);
  });
}

// ---- the history -------------------------------------------------------------------------------

async function loadHistory() {
  const form = document.getElementById('history-form');
  const status = document.getElementById('history-status');
  const parameters = Object.fromEntries(new FormData(form).entries());
  status.textContent = 'reading…';
  status.className = 'status';
  try {
    const answer = await getJson('/api/log', parameters);
    const rows = document.createDocumentFragment();
    // Newest first, as a person reads what just happened.
    for (let i = answer.entries.length - 1; i >= 0; --i) rows.append(historyRow(answer.entries[i]));
    document.querySelector('#history tbody').replaceChildren(rows);
    const count = answer.entries.length;
    status.textContent = count === 0 ? 'no messages' :
      `${count} message${count === 1 ? '' : 's'}, newest first${answer.more ? ' (older ones left out: ask for more rows)' : ''}`;
    if (answer.unreadable.length) status.textContent += `; left out: ${answer.unreadable.map((u) => u.id).join(', ')}`;
  } catch (error) {
    status.textContent = error.message;
    status.className = 'status error';
  }
  mark('historyLoads');
}

// ---- who talks to whom -------------------------------------------------------------------------

function drawGraph(traffic) {
  const picture = document.getElementById('graph');
  const size = 640;
  const centre = size / 2;
  const nodes = traffic.nodes;
  const ring = nodes.length <= 1 ? 0 : centre - 70;
  const at = new Map();
  nodes.forEach((node, i) => {
    const angle = (2 * Math.PI * i) / Math.max(nodes.length, 1) - Math.PI / 2;
    at.set(node.id, { x: centre + ring * Math.cos(angle), y: centre + ring * Math.sin(angle), node });
  });
  const most = Math.max(1, ...traffic.edges.map((e) => e.count));
  const busiest = Math.max(1, ...nodes.map((n) => n.sent + n.received));
  const parts = [svg('defs', {}, svg('marker', { id: 'arrow', viewBox: '0 0 10 10', refX: 9, refY: 5, markerWidth: 9, markerHeight: 9, markerUnits: 'userSpaceOnUse', orient: 'auto' },
    svg('path', { d: 'M 0 0 L 10 5 L 0 10 z', class: 'arrow' })))];
  const radius = (node) => 6 + 14 * Math.sqrt((node.sent + node.received) / busiest);
  for (const edge of traffic.edges) {
    const a = at.get(edge.from);
    const b = at.get(edge.to);
    if (!a || !b) continue;
    const width = 1 + 7 * Math.log1p(edge.count) / Math.log1p(most);
    let d;
    if (a === b) {
      // A message to oneself: a small loop outside the circle.
      const dx = (a.x - centre) || 1;
      const dy = (a.y - centre) || 1;
      const length = Math.hypot(dx, dy);
      const ox = (dx / length) * 40;
      const oy = (dy / length) * 40;
      d = `M ${a.x} ${a.y} C ${a.x + ox - oy / 2} ${a.y + oy + ox / 2} ${a.x + ox + oy / 2} ${a.y + oy - ox / 2} ${a.x} ${a.y}`;
    } else {
      // Bent to its right, so that the two ways between a pair are two lines.
      const mx = (a.x + b.x) / 2;
      const my = (a.y + b.y) / 2;
      const dx = b.x - a.x;
      const dy = b.y - a.y;
      const length = Math.hypot(dx, dy) || 1;
      const bend = Math.min(40, length / 5);
      const cx = mx + (dy / length) * bend;
      const cy = my - (dx / length) * bend;
      // Ended at the edge of the receiver's circle, where its arrow shows.
      const ex = b.x - ((b.x - cx) / Math.hypot(b.x - cx, b.y - cy)) * (radius(b.node) + 2);
      const ey = b.y - ((b.y - cy) / Math.hypot(b.x - cx, b.y - cy)) * (radius(b.node) + 2);
      d = `M ${a.x} ${a.y} Q ${cx} ${cy} ${ex} ${ey}`;
    }
    parts.push(svg('path', { d, class: 'edge', 'stroke-width': width.toFixed(2), 'marker-end': 'url(#arrow)' },
      svg('title', {}, `${sender(edge.from)} → ${edge.to}: ${edge.count} message${edge.count === 1 ? '' : 's'}`)));
  }
  for (const { x, y, node } of at.values()) {
    const outward = ring === 0 ? 1 : (y >= centre ? 1 : -1);
    parts.push(svg('g', { class: node.id === '' ? 'node anonymous' : 'node', 'data-id': node.id },
      svg('circle', { cx: x.toFixed(1), cy: y.toFixed(1), r: radius(node).toFixed(1) }),
      svg('text', { x: x.toFixed(1), y: (y + outward * (radius(node) + 12)).toFixed(1), 'text-anchor': 'middle' }, sender(node.id)),
      svg('title', {}, `${sender(node.id)}: sent ${node.sent}, received ${node.received}`)));
  }
  if (nodes.length === 0) parts.push(svg('text', { x: centre, y: centre, 'text-anchor': 'middle', class: 'axis' }, 'no messages over this span'));
  picture.replaceChildren(...parts);
}

function drawTimeline(traffic) {
  const picture = document.getElementById('timeline');
  const label = 130;
  const width = 520;
  const rowHeight = 22;
  const rows = traffic.timeline;
  const buckets = rows.length ? rows[0].counts.length : 0;
  const height = rows.length * rowHeight + 30;
  picture.setAttribute('viewBox', `0 0 ${label + width + 10} ${height}`);
  const most = Math.max(1, ...rows.flatMap((r) => r.counts));
  const parts = [];
  rows.forEach((row, i) => {
    const top = i * rowHeight;
    parts.push(svg('text', { x: label - 6, y: top + rowHeight - 7, 'text-anchor': 'end', class: 'timeline-label' }, sender(row.id)));
    parts.push(svg('line', { x1: label, x2: label + width, y1: top + rowHeight - 0.5, y2: top + rowHeight - 0.5, class: 'row-line' }));
    row.counts.forEach((count, b) => {
      if (count === 0) return;
      const h = Math.max(2, (rowHeight - 4) * (count / most));
      const start = traffic.since + b * traffic.bucket_seconds;
      parts.push(svg('rect', { x: (label + (b * width) / buckets).toFixed(1), y: (top + rowHeight - 1 - h).toFixed(1), width: Math.max(1, width / buckets - 1).toFixed(1), height: h.toFixed(1), class: 'bar' },
        svg('title', {}, `${sender(row.id)}: ${count} from ${shownTime(start)}`)));
    });
  });
  const axis = rows.length * rowHeight + 16;
  parts.push(svg('text', { x: label, y: axis, class: 'axis' }, shownTime(traffic.since)));
  parts.push(svg('text', { x: label + width, y: axis, 'text-anchor': 'end', class: 'axis' }, shownTime(traffic.until)));
  picture.replaceChildren(...parts);
}

async function loadTraffic() {
  const form = document.getElementById('traffic-form');
  const status = document.getElementById('traffic-status');
  const parameters = Object.fromEntries(new FormData(form).entries());
  status.className = 'status';
  try {
    const traffic = await getJson('/api/traffic', parameters);
    drawGraph(traffic);
    drawTimeline(traffic);
    let text = `${traffic.messages} message${traffic.messages === 1 ? '' : 's'} between ${traffic.agents} agent${traffic.agents === 1 ? '' : 's'}`;
    if (traffic.agents > traffic.nodes.length) {
      text += `; the ${traffic.nodes.length} busiest drawn (${traffic.left_out_messages} messages of the others left out)`;
    }
    status.textContent = text;
  } catch (error) {
    status.textContent = error.message;
    status.className = 'status error';
  }
  mark('trafficLoads');
}

// ---- sending -----------------------------------------------------------------------------------

async function send(event) {
  event.preventDefault();
  const result = document.getElementById('send-result');
  const button = document.getElementById('send-button');
  const from = document.getElementById('send-from').value;
  const message = {
    to: document.getElementById('send-to').value.trim(),
    from,
    body: document.getElementById('send-body').value,
  };
  button.disabled = true;
  result.className = 'result';
  try {
    const answer = await postJson('/api/send', message);
    result.textContent = answer.text;
    if (answer.outcome.status === 'sent' || answer.outcome.status === 'queued') document.getElementById('send-body').value = '';
    localStorage.setItem('owl-web-from', from);
  } catch (error) {
    result.textContent = error.message;
    result.className = 'result error';
  }
  button.disabled = false;
  mark('sends');
}

// ---- the start ---------------------------------------------------------------------------------

function start() {
  const from = localStorage.getItem('owl-web-from');
  if (from !== null) document.getElementById('send-from').value = from;
  document.getElementById('agent-filter').addEventListener('input', drawAgents);
  document.getElementById('send-form').addEventListener('submit', send);
  document.getElementById('history-form').addEventListener('submit', (event) => { event.preventDefault(); loadHistory(); });
  document.getElementById('traffic-form').addEventListener('submit', (event) => { event.preventDefault(); loadTraffic(); });
  follow();
  loadAgents();
  loadHistory();
  loadTraffic();
}

start();
