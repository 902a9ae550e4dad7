// The page of tts_server: lists the voices, asks /v1/audio/speech for audio
// and plays it while it arrives. mp3 and aac stream through Media Source
// Extensions; opus, flac and wav play once they have arrived (browsers cannot
// feed them to a media source). pcm goes through the live socket
// (/v1/audio/speech/live) instead, played through the Web Audio API with each
// word highlighted while it is heard; so does the live mode, which sends the
// text while it is typed.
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

async function playWhole(response) {
  const blob = await response.blob();
  const player = $('player');
  player.src = URL.createObjectURL(blob);
  await player.play().catch(() => setStatus('Press play: the browser did not start the audio by itself.'));
}

async function speak(event) {
  event.preventDefault();
  const format = $('format').value;
  if ($('live').checked || format === 'pcm') {
    speakThroughSocket();
    return;
  }
  const button = $('speak');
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
    if (mseTypes[format] && window.MediaSource && MediaSource.isTypeSupported(mseTypes[format])) {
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

// --- The live socket ---

const PCM_RATE = 24000;

// The UTF-16 index in `text` where its UTF-8 encoding reaches `offset` bytes
// (the service counts bytes). `from` ({index, bytes}, a place found before)
// saves scanning from the start again, since words come in order.
function indexOfByte(text, offset, from) {
  let i = from && from.bytes <= offset ? from.index : 0;
  let bytes = from && from.bytes <= offset ? from.bytes : 0;
  while (i < text.length && bytes < offset) {
    const c = text.codePointAt(i);
    bytes += c < 0x80 ? 1 : c < 0x800 ? 2 : c < 0x10000 ? 3 : 4;
    i += c > 0xffff ? 2 : 1;
  }
  return { index: i, bytes };
}

// Shows `text` in the view of what was sent, the characters [from, to)
// marked as the word being heard. Text only: never parsed as markup.
function showHeard(text, from, to) {
  const view = $('heard');
  view.textContent = '';
  if (from === undefined) {
    view.append(text);
    return;
  }
  const mark = document.createElement('mark');
  mark.textContent = text.slice(from, to);
  view.append(text.slice(0, from), mark, text.slice(to));
}

// One audio context for the page: sessions play one after another on it.
const audioOut = { context: null, at: 0, sources: new Set() };

// Stops every sound scheduled.
function silence() {
  for (const source of audioOut.sources) source.stop();
  audioOut.sources.clear();
  audioOut.at = 0;
  updateStop();
}

// Stop serves while a call is open or its audio plays.
function updateStop() {
  $('stop').disabled = !(live.session || audioOut.sources.size);
}

function audioContext() {
  if (!audioOut.context) audioOut.context = new AudioContext({ sampleRate: PCM_RATE });
  if (audioOut.context.state === 'suspended') audioOut.context.resume();
  return audioOut.context;
}

// What tests (and the curious) can read of the latest session.
window.ttsLive = null;

// One call on the live socket: sends the text given to sendText, plays the
// audio, highlights the words, reports its end.
class LiveSession {
  constructor(onDone) {
    this.onDone = onDone;
    this.text = '';           // all the text sent, which the offsets point into
    this.words = [];          // {from, to, start, end}: string indices, seconds of the call's audio
    this.next = 0;            // the first word not yet heard
    this.current = -1;        // the word marked now
    this.place = null;        // indexOfByte's last answer
    this.samples = 0;         // samples received
    this.carry = null;        // an odd byte of a frame, for the next one
    this.segments = [];       // {from: seconds of the call's audio, offset: to the context's clock}
    this.finished = false;    // end, error or closed
    this.ending = false;      // end or cancel sent
    this.cancelled = false;   // cancel sent
    this.started = performance.now();
    this.state = window.ttsLive = {
      frames: 0, audioBytes: 0, pieces: 0, sentAtFirstAudio: null, words: [], highlighted: [],
      highlightedAt: [],  // seconds of the call's audio played when each word was marked, gaps included
      sent: '', end: null,
      framesAfterEnd: 0, error: null,
    };
    document.body.dataset.live = 'speaking';
    delete document.body.dataset.audio;
    delete document.body.dataset.firstAudioMs;
    $('ttfa').textContent = '…';
    showHeard('');
    this.context = audioContext();
    this.outbox = [JSON.stringify({
      type: 'start', voice: $('voice').value || undefined, speed: Number($('speed').value), response_format: 'pcm',
    })];
    const protocols = ['live-speech'];
    const key = $('key').value.trim();
    if (key) protocols.push('bearer.' + key);
    const scheme = location.protocol === 'https:' ? 'wss:' : 'ws:';
    this.socket = new WebSocket(`${scheme}//${location.host}/v1/audio/speech/live`, protocols);
    this.socket.binaryType = 'arraybuffer';
    this.socket.onopen = () => {
      for (const m of this.outbox) this.socket.send(m);
      this.outbox = null;
    };
    this.socket.onmessage = (m) => (typeof m.data === 'string' ? this.onMessage(m.data) : this.onAudio(m.data));
    this.socket.onclose = (e) => {
      if (!this.finished) this.finish(`the connection closed (${e.code}) before the end`, true);
    };
    this.timer = setInterval(() => this.tick(), 25);
  }

  send(message) {
    const text = JSON.stringify(message);
    if (this.outbox) this.outbox.push(text);
    else if (this.socket.readyState === WebSocket.OPEN) this.socket.send(text);
  }

  sendText(piece) {
    if (this.ending || this.finished) return;
    this.text += piece;
    this.state.sent = this.text;
    ++this.state.pieces;
    this.send({ type: 'text', text: piece });
    this.show();
  }

  end() {
    if (this.ending || this.finished) return;
    this.ending = true;
    this.send({ type: 'end' });
  }

  // Stops at once: silence now, and the service's end says how far it got.
  cancel() {
    if (this.finished) return;
    this.ending = this.cancelled = true;
    this.send({ type: 'cancel' });
    silence();
  }

  onAudio(data) {
    if (this.state.end) {
      ++this.state.framesAfterEnd;
      return;
    }
    if (++this.state.frames === 1) this.state.sentAtFirstAudio = this.text.length;
    this.state.audioBytes += data.byteLength;
    if (this.cancelled) return;
    let bytes = new Uint8Array(data);
    if (this.carry) {
      const joined = new Uint8Array(bytes.length + 1);
      joined[0] = this.carry;
      joined.set(bytes, 1);
      bytes = joined;
      this.carry = null;
    }
    const count = bytes.length >> 1;
    if (bytes.length & 1) this.carry = bytes[bytes.length - 1];
    if (count === 0) return;
    const view = new DataView(bytes.buffer, bytes.byteOffset, count * 2);
    const buffer = this.context.createBuffer(1, count, PCM_RATE);
    const channel = buffer.getChannelData(0);
    for (let i = 0; i < count; i++) channel[i] = view.getInt16(i * 2, true) / 32768;
    const source = this.context.createBufferSource();
    source.buffer = buffer;
    source.connect(this.context.destination);
    // Back to back; after a gap (the text did not come fast enough, or
    // nothing played yet) a little ahead of now, which moves the words too.
    const seconds = this.samples / PCM_RATE;
    let at = audioOut.at;
    if (at < this.context.currentTime + 0.01) {
      at = this.context.currentTime + 0.05;
      this.segments.push({ from: seconds, offset: at - seconds });
    }
    source.start(at);
    audioOut.sources.add(source);
    source.onended = () => {
      audioOut.sources.delete(source);
      updateStop();
    };
    audioOut.at = at + buffer.duration;
    this.samples += count;
    if (!document.body.dataset.audio) {
      document.body.dataset.audio = 'playable';
      markFirstAudio(this.started);
    }
  }

  onMessage(data) {
    let m;
    try {
      m = JSON.parse(data);
    } catch (e) {
      return;
    }
    if (m.type === 'word') {
      const from = indexOfByte(this.text, m.text_start, this.place);
      const to = indexOfByte(this.text, m.text_end, from);
      this.place = to;
      this.words.push({ from: from.index, to: to.index, start: m.audio_start, end: m.audio_end });
      this.state.words.push({ word: m.word, text_start: m.text_start, text_end: m.text_end,
                              audio_start: m.audio_start, audio_end: m.audio_end });
    } else if (m.type === 'end') {
      this.state.end = { spoken_text_end: m.spoken_text_end, audio_seconds: m.audio_seconds };
      const spoken = indexOfByte(this.text, m.spoken_text_end).index;
      if (this.cancelled) {
        // The last few words spoken, cut at a space.
        let tail = this.text.slice(0, spoken);
        if (tail.length > 40) tail = '…' + tail.slice(tail.indexOf(' ', tail.length - 40) + 1);
        this.finish(`Stopped: the speech got as far as “${tail}” (${m.spoken_text_end} of ` +
                    `${new TextEncoder().encode(this.text).length} bytes of text).`);
      } else {
        this.finish(`Done: all the audio has arrived (${m.audio_seconds.toFixed(2)} s).`);
      }
    } else if (m.type === 'error') {
      this.state.error = m.error && m.error.message ? m.error.message : 'error';
      this.finish(this.state.error, true);
    }
  }

  // The context's time at which the call's audio reaches `seconds`; null
  // while that audio has not been scheduled.
  clockAt(seconds) {
    if (seconds > this.samples / PCM_RATE + 1e-6) return null;
    let offset = null;
    for (const s of this.segments) if (s.from <= seconds + 1e-6) offset = s.offset;
    return offset === null ? null : seconds + offset;
  }

  // Marks the word being heard now.
  tick() {
    if (this.cancelled) return;
    const now = this.context.currentTime;
    let changed = false;
    for (;;) {
      const word = this.words[this.next];
      const at = word && this.clockAt(word.start);
      if (at === null || at === undefined || at > now) break;
      this.current = this.next++;
      this.state.highlighted.push(this.text.slice(word.from, word.to));
      this.state.highlightedAt.push(now - this.segments[0].offset);
      changed = true;
    }
    if (this.current >= 0) {
      const word = this.words[this.current];
      const until = this.clockAt(word.end);
      if (until !== null && until <= now) {
        this.current = -1;
        changed = true;
      }
    }
    if (changed) this.show();
    if (this.finished && this.next >= this.words.length && this.current < 0) clearInterval(this.timer);
  }

  show() {
    const word = this.words[this.current];
    if (word) showHeard(this.text, word.from, word.to);
    else showHeard(this.text);
  }

  finish(message, isError) {
    this.finished = true;
    document.body.dataset.live = isError ? 'failed' : this.cancelled ? 'stopped' : 'ended';
    if (this.cancelled) {
      clearInterval(this.timer);
      this.current = -1;
      this.show();
    }
    if (this.socket.readyState === WebSocket.OPEN) this.socket.close(1000);
    setStatus(isError ? 'Failed: ' + message : message, isError);
    this.onDone(this);
  }
}

// The live mode: text typed at the end of the text box goes out as it is
// typed. `base` is the text box's content already sent (or set aside: text
// that was there before, or changed after it was sent).
const live = { base: '', session: null, timer: 0 };

function sessionDone(session) {
  if (live.session === session) live.session = null;
  $('speak').disabled = false;
  updateStop();
}

function openSession() {
  live.session = new LiveSession(sessionDone);
  updateStop();
  return live.session;
}

function sendTyped() {
  clearTimeout(live.timer);
  live.timer = 0;
  const value = $('text').value;
  if (!value.startsWith(live.base)) {
    live.base = value;
    setStatus('Changes to text already sent are not spoken: go on typing at the end.');
    return;
  }
  const piece = value.slice(live.base.length);
  live.base = value;
  if (!piece) return;
  const session = live.session && !live.session.ending ? live.session : openSession();
  session.sendText(piece);
  if (!session.finished) setStatus('Live: speaking as you type.');
}

function endTyped() {
  if (live.timer) sendTyped();
  if (live.session) live.session.end();
}

// Speak in live mode, or with pcm: ends the text being typed, or else
// speaks the whole text through the socket.
function speakThroughSocket() {
  if ($('live').checked && live.session && !live.session.ending) {
    endTyped();
    return;
  }
  clearTimeout(live.timer);
  live.timer = 0;
  live.base = $('text').value;
  const session = openSession();
  if (!$('live').checked) $('speak').disabled = true;
  setStatus('Speaking…');
  session.sendText(live.base);
  session.end();
}

$('live').addEventListener('change', () => {
  if ($('live').checked) {
    live.base = $('text').value;
    setStatus('Live: what you type at the end of the text is spoken as you type it.');
  } else {
    endTyped();
  }
});
$('text').addEventListener('input', () => {
  // What was typed goes out every 150 ms while the typing goes on.
  if ($('live').checked && !live.timer) live.timer = setTimeout(sendTyped, 150);
});
$('stop').addEventListener('click', () => {
  clearTimeout(live.timer);
  live.timer = 0;
  live.base = $('text').value;
  if (live.session) live.session.cancel();
  else silence();
});

$('speed').addEventListener('input', () => { $('speed-value').textContent = Number($('speed').value).toFixed(2); });
$('speak-form').addEventListener('submit', speak);
$('key').addEventListener('change', () => loadVoices().catch((e) => setStatus(e.message, true)));
loadVoices().catch((e) => setStatus('Cannot list the voices: ' + e.message, true));
