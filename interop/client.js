#!/usr/bin/env node
'use strict';
// Checks the reference speech service from an independent gRPC
// implementation (@grpc/grpc-js): the three calls, request errors, unknown
// methods, the busy answer, deadlines, the standard health service, live
// speech (LiveSpeech.Speak: words, cancel, text before the start) and a
// graceful stop.
//
//   node client.js --server path/to/tts_server   # starts its own service on a free port
//   node client.js --addr 127.0.0.1:50051        # an already running service
//
// With --server the service runs with a small text limit and no wait queue,
// so that the busy and text-limit checks can run; against --addr they are
// skipped. Reports in TAP; exits 0 when every check passed, 1 otherwise, 77
// (skipped) when @grpc/grpc-js is not installed.

const { spawn } = require('node:child_process');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { test, after } = require('node:test');
const assert = require('node:assert/strict');
const { requireGrpcOrSkip, loadServices, TTS_SERVICE_NAME } = require('./tts_proto');

const { grpc, protoLoader } = requireGrpcOrSkip();
const { TTSService, LiveSpeech, Health } = loadServices(grpc, protoLoader);

const MAX_TEXT_BYTES = 20000;
const SHORT_TEXT = 'Hello there. This is a short test of the speech service.';
const LONG_TEXT = 'The birch canoe slid on the smooth planks. '.repeat(40);
// About twenty minutes of speech: more than a second of synthesis even for
// the fastest engine on a fast machine.
const LONGEST_TEXT = 'The birch canoe slid on the smooth planks. '.repeat(450);

function parseArgs(argv) {
  const args = { server: null, addr: null };
  for (let i = 0; i < argv.length; ++i) {
    if (argv[i] === '--server' && i + 1 < argv.length) args.server = argv[++i];
    else if (argv[i] === '--addr' && i + 1 < argv.length) args.addr = argv[++i];
    else {
      process.stderr.write(`usage: client.js --server BINARY | --addr HOST:PORT (bad argument ${argv[i]})\n`);
      process.exit(2);
    }
  }
  if (!args.server === !args.addr) {
    process.stderr.write('usage: client.js --server BINARY | --addr HOST:PORT\n');
    process.exit(2);
  }
  return args;
}

const args = parseArgs(process.argv.slice(2));

// The service started by --server: its process, output directory and stderr.
const own = { child: null, outputDir: null, stderr: '', exit: null };

// Starts tts_server on a free loopback port; resolves to "127.0.0.1:<port>"
// once it logs that it listens.
function startServer(binary) {
  own.outputDir = fs.mkdtempSync(path.join(os.tmpdir(), 'tts_interop_out.'));
  own.child = spawn(binary, [
    '-listen=127.0.0.1:0', '-http_listen=', `-output_dir=${own.outputDir}`, `-max_text_bytes=${MAX_TEXT_BYTES}`,
    '-workers=1', '-max_queue=0', '-grace_period=30',
  ], { stdio: ['ignore', 'ignore', 'pipe'] });
  own.exit = new Promise((resolve) => own.child.on('exit', (code, signal) => resolve({ code, signal })));
  return new Promise((resolve, reject) => {
    const timer = setTimeout(() => reject(new Error(`tts_server did not start:\n${own.stderr}`)), 30000);
    own.child.stderr.on('data', (data) => {
      own.stderr += data.toString();
      const m = own.stderr.match(/listening on \S+ \(port (\d+)\)/);
      if (m) {
        clearTimeout(timer);
        resolve(`127.0.0.1:${m[1]}`);
      }
    });
    own.child.on('exit', () => reject(new Error(`tts_server exited at start:\n${own.stderr}`)));
  });
}

// A hung check must not hang the test run.
setTimeout(() => {
  process.stderr.write('client.js: gave up after 120 s\n');
  if (own.child) own.child.kill('SIGKILL');
  process.exit(1);
}, 120000).unref();

after(() => {
  if (own.child && own.child.exitCode === null) own.child.kill('SIGKILL');
  if (own.outputDir) fs.rmSync(own.outputDir, { recursive: true, force: true });
});

let addr;
let tts;
let liveSpeech;
let health;
const ready = (async () => {
  addr = args.addr ?? (await startServer(args.server));
  tts = new TTSService(addr, grpc.credentials.createInsecure());
  liveSpeech = new LiveSpeech(addr, grpc.credentials.createInsecure());
  health = new Health(addr, grpc.credentials.createInsecure());
})();

// --- helpers ---

function unary(method, request, options = {}) {
  return new Promise((resolve, reject) => {
    tts[method](request, options, (err, reply) => (err ? reject(err) : resolve(reply)));
  });
}

// Runs a streaming call to its end; resolves to its messages, rejects with
// its status error (carrying the messages received before it as .messages).
function stream(request, options = {}) {
  return new Promise((resolve, reject) => {
    const messages = [];
    const call = tts.GenerateTTSStream(request, options);
    call.on('data', (m) => messages.push(m));
    call.on('error', (err) => {
      err.messages = messages;
      reject(err);
    });
    call.on('end', () => resolve(messages));
  });
}

// Starts a streaming call of `text` and resolves to it once its first
// message arrived, with .messages collecting every message and .ended
// resolving to its status error (null for OK). Retries while the service is
// still busy with an earlier call (ResourceExhausted), for up to 10 s.
async function startStreamWithAudio(text) {
  const giveUp = Date.now() + 10000;
  for (;;) {
    const call = tts.GenerateTTSStream({ input_text: text });
    call.messages = [];
    call.ended = new Promise((resolve) => {
      call.on('error', (err) => resolve(err));
      call.on('end', () => resolve(null));
    });
    const first = await Promise.race([
      new Promise((resolve) => call.once('data', () => resolve(null))),
      call.ended,
    ]);
    if (first === null) {
      call.on('data', (m) => call.messages.push(m));
      return call;
    }
    if (first.code !== grpc.status.RESOURCE_EXHAUSTED || Date.now() > giveUp) throw first;
    await new Promise((resolve) => setTimeout(resolve, 50));
  }
}

// Expects `promise` to fail with status `code`; returns the error.
async function expectStatus(promise, code) {
  try {
    await promise;
  } catch (err) {
    assert.equal(err.code, code, `status ${err.code} (${err.details}), expected ${code}`);
    return err;
  }
  assert.fail(`the call succeeded, expected status ${code}`);
}

// Expects little-endian 32-bit float audio that is speech: a whole number of
// samples, every one finite and in [-1, 1], clearly louder than silence.
function expectSpeechFloats(bytes) {
  assert.ok(bytes.length > 0, 'no audio');
  assert.equal(bytes.length % 4, 0, `audio of ${bytes.length} bytes is not whole float samples`);
  let sumSquares = 0;
  for (let i = 0; i < bytes.length; i += 4) {
    const s = bytes.readFloatLE(i);
    assert.ok(Number.isFinite(s) && Math.abs(s) <= 1, `sample ${i / 4} is ${s}`);
    sumSquares += s * s;
  }
  const rms = Math.sqrt(sumSquares / (bytes.length / 4));
  assert.ok(rms > 0.01, `audio RMS ${rms} is near silence`);
}


// Runs one live call: `drive(call, replies)` sends the requests, and may
// watch `replies` (every reply so far, pushed as each arrives). Resolves to
// { replies, status } once the call's status came (grpc's status object:
// code, details). Runs the call again while the service is still busy
// with an earlier one (ResourceExhausted before any reply), for up to 10 s.
async function liveCall(drive) {
  const giveUp = Date.now() + 10000;
  for (;;) {
    const result = await new Promise((resolve) => {
      const call = liveSpeech.Speak();
      const replies = [];
      let ended = false;
      let status = null;
      const done = () => { if (ended && status) resolve({ replies, status }); };
      call.on('data', (m) => { replies.push(m); call.emit('reply', m); });
      call.on('error', () => { ended = true; done(); });
      call.on('end', () => { ended = true; done(); });
      call.on('status', (s) => { status = s; done(); });
      drive(call, replies);
    });
    if (result.status.code !== grpc.status.RESOURCE_EXHAUSTED || result.replies.length > 0 ||
        Date.now() > giveUp) {
      return result;
    }
    await new Promise((resolve) => setTimeout(resolve, 50));
  }
}

// Checks a live call's replies against `text` (all sent): audio of one
// rate, each word's message before its audio, in the order of the audio,
// its offsets slicing the text's UTF-8 bytes to the word; one end, last,
// whose audio_seconds is the audio received. Returns { words, end, seconds,
// audio } (audio: the samples' bytes).
function checkLiveReplies(replies, text) {
  const bytes = Buffer.from(text, 'utf8');
  const words = [];
  const audio = [];
  let samples = 0;
  let rate = 0;
  let end = null;
  replies.forEach((m, i) => {
    assert.equal(end, null, `reply ${i} (${m.kind}) came after the end`);
    if (m.kind === 'audio') {
      if (rate === 0) rate = m.audio.audio_sample_rate;
      assert.equal(m.audio.audio_sample_rate, rate, `reply ${i}: sample rate`);
      audio.push(m.audio.audio_content);
      samples += m.audio.audio_content.length / 4;
    } else if (m.kind === 'word') {
      const w = m.word;
      const start = Number(w.text_start);
      const end = Number(w.text_end);
      assert.ok(start >= 0 && start < end && end <= bytes.length, `word ${JSON.stringify(w)}: offsets`);
      assert.equal(bytes.subarray(start, end).toString('utf8'), w.word, `word ${JSON.stringify(w)}: the text there`);
      const last = words[words.length - 1];
      if (last) {
        assert.ok(start >= last.text_end, `word ${w.word} at ${start} overlaps ${last.word} before it`);
        assert.ok(w.audio_start >= last.audio_end - 1e-9, `word ${w.word} is heard before ${last.word} ends`);
      }
      assert.ok(w.audio_end > w.audio_start, `word ${w.word}: audio ${w.audio_start}..${w.audio_end}`);
      // Before its audio: what came before it ends where the word starts, at the latest.
      if (rate > 0) assert.ok(samples <= Math.round(w.audio_start * rate) + 1, `word ${w.word} came after its audio`);
      words.push({ word: w.word, text_start: start, text_end: end, audio_start: w.audio_start, audio_end: w.audio_end });
    } else {
      assert.equal(m.kind, 'end', `reply ${i}: ${JSON.stringify(m)}`);
      end = { spoken_text_end: Number(m.end.spoken_text_end), audio_seconds: m.end.audio_seconds };
    }
  });
  assert.notEqual(end, null, 'no end');
  const seconds = rate > 0 ? samples / rate : 0;
  assert.ok(Math.abs(end.audio_seconds - seconds) < 1e-6, `end says ${end.audio_seconds} s, ${seconds} s came`);
  return { words, end, seconds, audio: Buffer.concat(audio) };
}

// Splits `text` into pieces of `size` characters (UTF-16 code units, never
// halving a pair), most of them ending inside a word.
function piecesOf(text, size) {
  const pieces = [];
  for (let at = 0; at < text.length;) {
    let next = Math.min(text.length, at + size);
    if (next < text.length && /[\uDC00-\uDFFF]/.test(text[next])) ++next;
    pieces.push(text.slice(at, next));
    at = next;
  }
  return pieces;
}

// --- checks ---

test('the standard health service answers SERVING', async () => {
  await ready;
  const reply = await new Promise((resolve, reject) =>
    health.Check({ service: '' }, (err, r) => (err ? reject(err) : resolve(r))));
  assert.equal(reply.status, 'SERVING');
  await expectStatus(
    new Promise((resolve, reject) =>
      health.Check({ service: 'no.such.Service' }, (err, r) => (err ? reject(err) : resolve(r)))),
    grpc.status.NOT_FOUND);
});

// Voices of both engines. The engines draw random numbers, so the samples
// differ from call to call; flite's durations do not, so its three answers
// have the same length, while espeak-ng's vary by a few milliseconds.
const VOICES = [
  { voice: 'bm_george', rate: 16000, lengthTolerance: 0 },     // flite
  { voice: 'af_anna', rate: 16000, lengthTolerance: 0 },      // flite
  { voice: 'ef_lucia', rate: 22050, lengthTolerance: 0.02 },    // espeak-ng
];

// Expects `actual` bytes of audio to be `expected` within a fraction.
function expectLength(actual, expected, tolerance, what) {
  if (tolerance === 0) assert.equal(actual, expected, what);
  else assert.ok(Math.abs(actual - expected) <= tolerance * expected, `${what}: ${actual} vs ${expected}`);
}

for (const { voice, rate, lengthTolerance } of VOICES) {
  test(`the three calls give the same whole audio for ${voice}`, async () => {
    await ready;
    const request = { input_text: SHORT_TEXT, voice_model: voice, speaking_rate: 1 };

    const messages = await stream(request);
    assert.ok(messages.length >= 1);
    messages.forEach((m, i) => {
      assert.equal(m.audio_sample_rate, rate, `message ${i} of ${messages.length}: sample rate`);
      assert.ok(m.audio_content !== undefined, `message ${i}: no audio_content`);
      assert.equal(m.audio_content.length % 4, 0, `message ${i}: ${m.audio_content.length} bytes`);
    });
    // Every message but the last is a full chunk of the same size.
    for (let i = 1; i + 1 < messages.length; ++i) {
      assert.equal(messages[i].audio_content.length, messages[0].audio_content.length, `message ${i}`);
    }
    const streamed = Buffer.concat(messages.map((m) => m.audio_content));
    expectSpeechFloats(streamed);

    const reply = await unary('GenerateTTS', request);
    assert.equal(reply.audio_sample_rate, rate);
    expectSpeechFloats(reply.audio_content);
    expectLength(reply.audio_content.length, streamed.length, lengthTolerance, 'unary vs streamed audio bytes');

    const file = await unary('GenerateTTSLocalFile', request);
    const filePath = file.local_tts_file_path;
    assert.ok(typeof filePath === 'string' && path.isAbsolute(filePath), `path ${filePath}`);
    if (own.outputDir) assert.equal(path.dirname(filePath), fs.realpathSync(own.outputDir));
    const wav = fs.readFileSync(filePath);
    const audioBytes = wav.length - 44;
    expectLength(audioBytes, streamed.length, lengthTolerance, 'file vs streamed audio bytes');
    assert.equal(wav.toString('latin1', 0, 4), 'RIFF');
    assert.equal(wav.readUInt32LE(4), 36 + audioBytes);
    assert.equal(wav.toString('latin1', 8, 16), 'WAVEfmt ');
    assert.equal(wav.readUInt16LE(20), 3, 'format: IEEE float');
    assert.equal(wav.readUInt16LE(22), 1, 'channels');
    assert.equal(wav.readUInt32LE(24), rate);
    assert.equal(wav.readUInt16LE(34), 32, 'bits per sample');
    assert.equal(wav.toString('latin1', 36, 40), 'data');
    assert.equal(wav.readUInt32LE(40), audioBytes);
    expectSpeechFloats(wav.subarray(44));
    fs.rmSync(filePath);
  });
}

test('bad requests get InvalidArgument in every call', async (t) => {
  await ready;
  const cases = [
    { name: 'no text', request: { voice_model: 'bm_george' } },
    { name: 'empty text', request: { input_text: '' } },
    { name: 'unknown voice form', request: { input_text: 'Hi.', voice_model: 'george' } },
    { name: 'unknown language letter', request: { input_text: 'Hi.', voice_model: 'xm_george' } },
    { name: 'rate too low', request: { input_text: 'Hi.', speaking_rate: 0.1 } },
    { name: 'rate not a number', request: { input_text: 'Hi.', speaking_rate: NaN } },
    { name: 'negative rate', request: { input_text: 'Hi.', speaking_rate: -1 } },
  ];
  if (own.child) cases.push({ name: 'text over the limit', request: { input_text: 'a'.repeat(MAX_TEXT_BYTES + 1) } });
  for (const c of cases) {
    await t.test(c.name, async () => {
      for (const call of [() => stream(c.request), () => unary('GenerateTTS', c.request),
        () => unary('GenerateTTSLocalFile', c.request)]) {
        const err = await expectStatus(call(), grpc.status.INVALID_ARGUMENT);
        assert.ok(err.details.length > 0, 'no message');
        if (err.messages) assert.equal(err.messages.length, 0, 'audio before the error');
      }
    });
  }
});

test('an unknown method path answers Unimplemented', async () => {
  await ready;
  const raw = new grpc.Client(addr, grpc.credentials.createInsecure());
  const identity = (b) => b;
  const paths = [`/${TTS_SERVICE_NAME}/GenerateSpeech`, '/no.such.Service/GenerateTTS'];
  for (const p of paths) {
    await expectStatus(new Promise((resolve, reject) =>
      raw.makeUnaryRequest(p, identity, identity, Buffer.alloc(0), (err, r) => (err ? reject(err) : resolve(r)))),
    grpc.status.UNIMPLEMENTED);
    await expectStatus(new Promise((resolve, reject) => {
      const call = raw.makeServerStreamRequest(p, identity, identity, Buffer.alloc(0));
      call.on('data', () => {});
      call.on('error', reject);
      call.on('end', resolve);
    }), grpc.status.UNIMPLEMENTED);
  }
  raw.close();
});

test('a live call speaks text sent in pieces, word by word', async () => {
  await ready;
  const text = 'Hello there, my dear friend: the café opens at nine. We walk slowly, and talk a little!';
  const { replies, status } = await liveCall((call) => {
    call.write({ start: { voice_model: 'bm_george', speaking_rate: 1 } });
    for (const piece of piecesOf(text, 3)) call.write({ text: piece });
    call.end();
  });
  assert.equal(status.code, grpc.status.OK, `status ${status.code} (${status.details})`);
  const { words, end, seconds, audio } = checkLiveReplies(replies, text);
  assert.ok(seconds > 2, `${seconds} s of audio`);
  expectSpeechFloats(audio);
  // Every word of the text, in order, without its punctuation.
  assert.deepEqual(words.map((w) => w.word), text.match(/[\p{L}\p{N}]+/gu));
  // All spoken: the end is just past the last word; only its punctuation follows.
  assert.equal(end.spoken_text_end, words[words.length - 1].text_end);
  assert.ok(words[words.length - 1].audio_end <= seconds, 'the last word ends after the audio');
  assert.equal(Buffer.from(text).subarray(end.spoken_text_end).toString(), '!');
});

test('a cancelled live call sends its end, then nothing, and ends CANCELLED', async () => {
  await ready;
  const text = LONG_TEXT;
  let cancelled = false;
  const { replies, status } = await liveCall((call) => {
    call.write({ start: { voice_model: 'bm_george' } });
    for (const piece of piecesOf(text, 7)) call.write({ text: piece });
    // The sending side stays open: the cancel goes after the first audio.
    call.on('reply', (m) => {
      if (m.kind === 'audio' && !cancelled) {
        cancelled = true;
        call.write({ cancel: true });
      }
    });
    call.on('status', () => call.end());
  });
  assert.ok(cancelled, `no audio came: status ${status.code} (${status.details})`);
  assert.equal(status.code, grpc.status.CANCELLED, `status ${status.code} (${status.details})`);
  const { words, end, seconds } = checkLiveReplies(replies, text);
  assert.equal(replies[replies.length - 1].kind, 'end');
  assert.ok(end.spoken_text_end < Buffer.byteLength(text), `spoken_text_end ${end.spoken_text_end} of ${text.length}`);
  // It is the end of a word whose audio came whole (or 0 before any).
  const heard = words.filter((w) => w.audio_end <= seconds + 1e-6);
  assert.equal(end.spoken_text_end, heard.length ? heard[heard.length - 1].text_end : 0);
});

test('live text before the start is refused with InvalidArgument', async () => {
  await ready;
  const { replies, status } = await liveCall((call) => {
    call.write({ text: 'Hello there.' });
    call.end();
  });
  assert.equal(status.code, grpc.status.INVALID_ARGUMENT, `status ${status.code} (${status.details})`);
  assert.ok(status.details.length > 0, 'no message');
  assert.equal(replies.length, 0, 'replies before the error');
});

test('a call past its deadline gets DeadlineExceeded', async () => {
  await ready;
  const deadline = new Date(Date.now() + 50);
  // The file call, with a text well within its length bound (about 430 s
  // at the fastest voice's pace): only the deadline can end it.
  await expectStatus(unary('GenerateTTSLocalFile', { input_text: LONGEST_TEXT.slice(0, 12900) }, { deadline }),
    grpc.status.DEADLINE_EXCEEDED);
});

test('a busy service answers ResourceExhausted and recovers after a cancel',
  { skip: args.addr ? 'needs a service started with -max_queue=0 (--server)' : false }, async () => {
    await ready;
    // A long synthesis holds the engines; once its first audio arrived,
    // another call has no room (no wait queue).
    const call = await startStreamWithAudio(LONG_TEXT);
    const busy = await expectStatus(unary('GenerateTTS', { input_text: 'Hi.' }), grpc.status.RESOURCE_EXHAUSTED);
    assert.match(busy.details, /busy/);
    call.cancel();
    assert.equal((await call.ended)?.code, grpc.status.CANCELLED);
    // The cancelled call gives its turn back: a new call gets through.
    const giveUp = Date.now() + 5000;
    for (;;) {
      try {
        const reply = await unary('GenerateTTS', { input_text: 'Hi.' });
        expectSpeechFloats(reply.audio_content);
        break;
      } catch (err) {
        if (err.code !== grpc.status.RESOURCE_EXHAUSTED || Date.now() > giveUp) throw err;
        await new Promise((resolve) => setTimeout(resolve, 50));
      }
    }
  });

test('SIGTERM stops the service gracefully, finishing the call in flight',
  { skip: args.addr ? 'needs a service of its own (--server)' : false }, async () => {
    await ready;
    // The signal comes once the long call has its first audio, so the call
    // is in flight and still has most of its audio to come.
    const call = await startStreamWithAudio(LONG_TEXT);
    own.child.kill('SIGTERM');
    assert.equal(await call.ended, null, 'the call in flight failed');
    assert.ok(call.messages.length > 0, 'nothing came after the first message');
    expectSpeechFloats(Buffer.concat(call.messages.map((m) => m.audio_content)));
    // The service waits (up to its grace period) for its clients to leave.
    tts.close();
    liveSpeech.close();
    health.close();
    const { code, signal } = await own.exit;
    assert.equal(signal, null);
    assert.equal(code, 0, own.stderr);
    // The call ended OK after the signal, and before the service stopped.
    assert.match(own.stderr, /received SIGTERM[^]*GenerateTTSStream [^\n]*status=OK[^]*tts_server stopped/);
  });
