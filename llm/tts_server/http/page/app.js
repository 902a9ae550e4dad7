// The page of tts_server: lists the voices, asks /v1/audio/speech for audio
// and plays it while it arrives. mp3 and aac stream through Media Source
// Extensions, pcm through the Web Audio API; opus, flac and wav play once
// they have arrived (browsers cannot feed them to a media source).
'use strict';

const $ = (id) => document.getElementById(id);
const status = $('status');

function setStatus(text, isError) {
  status.textContent = text;
  status.classList.toggle('error', Boolean(isError));
}

function headers(extra) {
  const h = Object.assign({}, extra);
  const key = $('key').value.trim();
  if (key) h.Authorization = 'Bearer ' + key;
  return h;
}

async function errorText(response) {
  try {
    const body = await response.json();
    return body.error && body.error.message ? body.error.message : response.statusText;
  } catch (e) {
    return response.statusText;
  }
}

async function loadVoices() {
  const response = await fetch('/v1/audio/voices', { headers: headers() });
  if (!response.ok) {
    setStatus('Cannot list the voices: ' + (await errorText(response)), true);
    return;
  }
  const body = await response.json();
  const select = $('voice');
  select.textContent = '';
  for (const v of body.voices) {
    const option = document.createElement('option');
    option.value = v.name;
    option.textContent = v.alias_of
      ? `${v.name} (= ${v.alias_of})`
      : `${v.name} — ${v.language_name}, ${v.gender}, ${v.engine} ${v.engine_voice}`;
    if (v.name === body.default) option.selected = true;
    select.appendChild(option);
  }
  document.body.dataset.voices = String(body.voices.length);
  setStatus(`${body.voices.length} voices. Type a text and press Speak.`);
}

const mseTypes = { mp3: 'audio/mpeg', aac: 'audio/aac' };

function markFirstAudio(started) {
  const ms = performance.now() - started;
  $('ttfa').textContent = ms.toFixed(0) + ' ms';
  document.body.dataset.firstAudioMs = ms.toFixed(0);
}

// Appends the response's chunks to a media source as they arrive.
async function playThroughMediaSource(response, type, started) {
  const player = $('player');
  const source = new MediaSource();
  player.src = URL.createObjectURL(source);
  await new Promise((resolve) => source.addEventListener('sourceopen', resolve, { once: true }));
  const buffer = source.addSourceBuffer(type);
  const reader = response.body.getReader();
  let first = true;
  for (;;) {
    const { done, value } = await reader.read();
    if (done) break;
    buffer.appendBuffer(value);
    await new Promise((resolve) => buffer.addEventListener('updateend', resolve, { once: true }));
    if (first) {
      first = false;
      player.play().catch(() => setStatus('Press play: the browser did not start the audio by itself.'));
    }
  }
  source.endOfStream();
}

// Plays 16-bit little-endian mono 24 kHz samples as they arrive.
async function playPcm(response, started) {
  const context = new AudioContext({ sampleRate: 24000 });
  const reader = response.body.getReader();
  let at = context.currentTime + 0.05;
  let carry = new Uint8Array(0);
  for (;;) {
    const { done, value } = await reader.read();
    if (done) break;
    const bytes = new Uint8Array(carry.length + value.length);
    bytes.set(carry);
    bytes.set(value, carry.length);
    const count = Math.floor(bytes.length / 2);
    carry = bytes.slice(count * 2);
    if (count === 0) continue;
    const view = new DataView(bytes.buffer, 0, count * 2);
    const audio = context.createBuffer(1, count, 24000);
    const channel = audio.getChannelData(0);
    for (let i = 0; i < count; i++) channel[i] = view.getInt16(i * 2, true) / 32768;
    const node = context.createBufferSource();
    node.buffer = audio;
    node.connect(context.destination);
    at = Math.max(at, context.currentTime);
    node.start(at);
    at += audio.duration;
    if (!document.body.dataset.audio) {
      document.body.dataset.audio = 'playable';
      markFirstAudio(started);
    }
  }
}

async function playWhole(response) {
  const blob = await response.blob();
  const player = $('player');
  player.src = URL.createObjectURL(blob);
  await player.play().catch(() => setStatus('Press play: the browser did not start the audio by itself.'));
}

async function speak(event) {
  event.preventDefault();
  const button = $('speak');
  const format = $('format').value;
  const player = $('player');
  button.disabled = true;
  delete document.body.dataset.audio;
  delete document.body.dataset.firstAudioMs;
  $('ttfa').textContent = '…';
  setStatus('Speaking…');
  const started = performance.now();
  const onPlaying = () => markFirstAudio(started);
  const onPlayable = () => { document.body.dataset.audio = 'playable'; };
  player.addEventListener('playing', onPlaying, { once: true });
  player.addEventListener('canplay', onPlayable, { once: true });
  try {
    const response = await fetch('/v1/audio/speech', {
      method: 'POST',
      headers: headers({ 'Content-Type': 'application/json' }),
      body: JSON.stringify({
        model: 'tts_server',
        input: $('text').value,
        voice: $('voice').value,
        speed: Number($('speed').value),
        response_format: format,
      }),
    });
    if (!response.ok) throw new Error(await errorText(response));
    if (format === 'pcm') {
      await playPcm(response, started);
    } else if (mseTypes[format] && window.MediaSource && MediaSource.isTypeSupported(mseTypes[format])) {
      await playThroughMediaSource(response, mseTypes[format], started);
    } else {
      await playWhole(response);
    }
    setStatus('Done: all the audio has arrived.');
  } catch (e) {
    player.removeEventListener('playing', onPlaying);
    setStatus('Failed: ' + e.message, true);
  } finally {
    button.disabled = false;
  }
}

$('speed').addEventListener('input', () => { $('speed-value').textContent = Number($('speed').value).toFixed(2); });
$('speak-form').addEventListener('submit', speak);
$('key').addEventListener('change', () => loadVoices().catch((e) => setStatus(e.message, true)));
loadVoices().catch((e) => setStatus('Cannot list the voices: ' + e.message, true));
