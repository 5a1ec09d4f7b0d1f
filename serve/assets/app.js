'use strict';
// The page: the whole state once (and again after a reconnect), then the changes as the server
// sends them. Nothing is polled.
const cards = new Map();
const rows = [
  ['super_frames', 'super frames'],
  ['rs_corrected', 'RS corrected'],
  ['rs_failed', 'RS failed'],
  ['au_crc_failures', 'AU CRC failures'],
  ['lost_seconds', 'lost seconds'],
];

function text(el, value) { el.textContent = value == null ? '' : String(value); }
function fmt(value) { return typeof value === 'number' ? (Number.isInteger(value) ? value : value.toFixed(2)) : '–'; }

function renderEnsemble(state) {
  const e = state.ensemble || {};
  text(document.getElementById('ensemble-label'), e.label || 'Korvo monitor');
  document.title = (e.label || 'Korvo') + ' – monitor';
  const meta = [e.eid && 'EId ' + e.eid, e.ecc && 'ECC ' + e.ecc, e.utc && e.utc,
    e.local && 'local ' + e.local].filter(Boolean);
  text(document.getElementById('ensemble-meta'), meta.join(' · '));
  renderInput(state.input || {});
  announcements.clear();
  for (const a of state.announcements_under_way || []) announcements.set(announcementKey(a), a);
  renderAnnouncements();
  const main = document.getElementById('services');
  for (const s of state.services || []) {
    let card = cards.get(s.sid);
    if (!card) {
      card = makeCard(s);
      cards.set(s.sid, card);
      main.appendChild(card.root);
    }
    updateCard(card, s);
  }
}

function bytesText(n) {
  if (n >= 1 << 30) return (n / (1 << 30)).toFixed(2) + ' GiB';
  if (n >= 1 << 20) return (n / (1 << 20)).toFixed(1) + ' MiB';
  if (n >= 1 << 10) return (n / (1 << 10)).toFixed(1) + ' KiB';
  return n + ' B';
}

function renderInput(input) {
  const parts = [input.name, input.format, input.live ? 'live' : null,
    input.bytes != null && bytesText(input.bytes),
    input.eti_frames != null && input.eti_frames + ' frames',
    input.lost_frames != null && input.lost_frames + ' lost frames',
    input.datagrams ? input.datagrams + ' datagrams' : null,
    input.live ? input.reconnects + ' reconnects' : null, input.ended ? 'ended' : null];
  text(document.getElementById('input-health'), parts.filter(Boolean).join(' · '));
  const edi = input.edi;
  text(document.getElementById('input-edi'), edi ? ['EDI: ' + edi.af_packets + ' AF packets',
    edi.af_crc_errors + ' CRC errors', edi.seq_lost_packets + ' lost by SEQ',
    edi.pft_fragments + ' PFT fragments', edi.pft_recovered_packets + ' restored by FEC',
    edi.pft_given_up + ' given up'].join(' · ') : '');
}

// Announcements under way (FIG 0/19), by cluster, types and sub-channel.
const announcements = new Map();
function announcementKey(a) { return a.cluster + '/' + a.types.join(',') + '/' + a.subchannel; }
function renderAnnouncements() {
  const list = [...announcements.values()].map((a) =>
    a.types.join(', ') + ' (cluster ' + a.cluster + ', sub-channel ' + a.subchannel + ')');
  text(document.getElementById('announcements'), list.length ? 'Announcement: ' + list.join('; ') : '');
}

function makeCard(s) {
  const root = document.getElementById('service-card').content.firstElementChild.cloneNode(true);
  root.dataset.sid = s.sid;
  root.id = 'service-' + s.sid;
  const q = (sel) => root.querySelector(sel);
  const tbody = q('.health tbody');
  const cells = {};
  for (const [key, name] of rows) {
    const tr = document.createElement('tr');
    tr.dataset.row = key;
    tr.innerHTML = '<td></td><td></td><td></td>';
    tr.children[0].textContent = name;
    tbody.appendChild(tr);
    cells[key] = tr;
  }
  const card = { root, q, cells };
  const player = q('.player');
  const button = q('.listen');
  player.id = 'audio-' + s.sid;
  button.addEventListener('click', () => {
    if (player.paused) {
      player.src = s.listen + '?t=' + Date.now();
      player.play().catch(() => {});
      button.textContent = 'Stop';
      button.classList.add('playing');
    } else {
      player.pause();
      player.removeAttribute('src');
      player.load();
      button.textContent = 'Listen';
      button.classList.remove('playing');
    }
  });
  return card;
}

function updateCard(card, s) {
  const { q } = card;
  if (s.label !== undefined) text(q('.label'), s.label || s.sid);
  if (s.bitrate_kbps !== undefined) {
    const pty = s.pty && s.pty.code ? s.pty.name : null;
    const meta = [s.sid, s.bitrate_kbps && s.bitrate_kbps + ' kbit/s', s.codec, s.protection, pty,
      s.subchannel != null && 'sub-channel ' + s.subchannel];
    text(q('.meta'), meta.filter(Boolean).join(' · '));
  }
  if (s.layout) {
    const l = s.layout;
    const tools = [l.sbr && 'SBR', l.ps && 'PS'].filter(Boolean).join('+');
    text(q('.layout'), [l.codec, l.sample_rate_hz / 1000 + ' kHz',
      l.channels === 1 ? 'mono' : l.channels === 2 ? 'stereo' : l.channels + ' channels',
      tools].filter(Boolean).join(' · '));
  }
  if (s.state) setState(card, s.state);
  if (s.dls !== undefined) setLabel(card, s.dls);
  if (s.slide !== undefined && s.slide) setSlide(card, s.slide);
  if (s.health) setHealth(card, s.health);
  if (s.audio) setAudio(card, s.audio);
}

function setState(card, state) {
  const el = card.q('.state');
  text(el, state);
  el.className = 'state ' + state.replace(' ', '-');
  card.root.dataset.state = state;
}

function setLabel(card, dls) {
  text(card.q('.dls'), dls ? dls.text : '');
  const tags = dls && dls.dl_plus ? dls.dl_plus : [];
  const wanted = tags.filter((t) => t.type === 'ITEM.ARTIST' || t.type === 'ITEM.TITLE');
  text(card.q('.dlplus'), wanted.map((t) => t.text).join(' – '));
}

function setSlide(card, slide) {
  const img = card.q('.slide');
  if (img.dataset.sha256 === slide.sha256) return;
  img.dataset.sha256 = slide.sha256;
  img.src = slide.url;
  img.alt = slide.name || 'slide';
  img.hidden = false;
}

function setHealth(card, health) {
  for (const [key] of rows) {
    const tr = card.cells[key];
    const value = health[key] || {};
    tr.children[1].textContent = fmt(value.minute);
    tr.children[2].textContent = fmt(value.hour);
  }
}

function setAudio(card, audio) {
  const scale = (db) => (db == null ? 0 : Math.max(0, Math.min(100, (db + 60) / 60 * 100)));
  card.q('.fill.peak').style.width = scale(audio.peak_dbfs) + '%';
  card.q('.fill.loudness').style.width = scale(audio.loudness_lufs) + '%';
  text(card.q('.peak-value'), audio.peak_dbfs == null ? '–' : audio.peak_dbfs.toFixed(1) + ' dBFS');
  text(card.q('.loudness-value'), audio.loudness_lufs == null ? '–' : audio.loudness_lufs.toFixed(1) + ' LUFS');
}

function onEvent(event) {
  const card = event.sid ? cards.get(event.sid) : null;
  switch (event.type) {
    case 'label': if (card) setLabel(card, event); break;
    case 'slide': if (card) setSlide(card, event); break;
    case 'state': if (card) setState(card, event.state); break;
    case 'announcement':
      if (event.state === 'start') announcements.set(announcementKey(event), event);
      else announcements.delete(announcementKey(event));
      renderAnnouncements();
      break;
    case 'health':
      if (event.input) renderInput(event.input);
      for (const s of event.services) {
        const c = cards.get(s.sid);
        if (c) updateCard(c, s);
      }
      break;
    default: break;
  }
}

function connect() {
  const source = new EventSource('/api/events');
  source.onopen = () => {
    fetch('/api/ensemble').then((r) => r.json()).then(renderEnsemble).catch(() => {});
  };
  source.onmessage = (message) => {
    try { onEvent(JSON.parse(message.data)); } catch (e) { /* a change this page does not know */ }
  };
}

connect();
