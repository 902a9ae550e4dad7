'use strict';
// Idle live sessions: connections that each open many live calls
// (LiveSpeech/Speak), send their start, then only a flush now and then, as
// a client keeping sessions warm would, and never any text.
//
//   node idle_sessions.js --port P [--connections 6] [--streams 24]
//                         [--heartbeat_ms 1000] [--hold_ms 8000]
//
// Prints {"event":"ready",...} once every session has been sent and none
// has been answered for --quiet_ms (the refusals are in), then, after
// --hold_ms, {"event":"done",...}: sessions sent, answered (by gRPC status),
// still open, errors.

const http2 = require('http2');
const { parseArgs, report } = require('./grpc_wire');

const args = parseArgs({
  port: 0, host: '127.0.0.1', connections: 6, streams: 24, voice: 'bm_george', heartbeat_ms: 1000,
  hold_ms: 8000, quiet_ms: 1000,
});

const PATH = '/tts_server.live.v1.LiveSpeech/Speak';

// One LiveRequest in its gRPC frame.
function framed(message) {
  const prefix = Buffer.alloc(5);
  prefix.writeUInt32BE(message.length, 1);
  return Buffer.concat([prefix, message]);
}
const voice = Buffer.from(args.voice, 'utf8');
// start = 1 { voice_model = 1 }
const start = framed(Buffer.concat([Buffer.from([0x0a, voice.length + 2, 0x0a, voice.length]), voice]));
// flush = 3: true
const flush = framed(Buffer.from([0x18, 0x01]));

const started = Date.now();
const state = { attack: 'idle_sessions', connected: 0, sessions: 0, answered: {}, open: 0, flushes: 0, errors: [] };
let lastAnswer = Date.now();
const open = new Set();

function snapshot(event) {
  return { event, ...state, answered: { ...state.answered }, elapsed_ms: Date.now() - started };
}

function answered(status) {
  state.answered[status] = (state.answered[status] || 0) + 1;
  lastAnswer = Date.now();
}

for (let c = 0; c < args.connections; ++c) {
  const session = http2.connect(`http://${args.host}:${args.port}`);
  session.on('error', (err) => state.errors.push(`session: ${err.code || err.message}`));
  session.on('connect', () => {
    ++state.connected;
    for (let i = 0; i < args.streams; ++i) {
      const call = session.request({
        ':method': 'POST', ':path': PATH, 'content-type': 'application/grpc', te: 'trailers',
      });
      ++state.sessions;
      ++state.open;
      open.add(call);
      call.on('response', (h) => {
        if (h['grpc-status'] !== undefined) answered(h['grpc-status']);
      });
      call.on('trailers', (t) => answered(t['grpc-status']));
      call.on('data', () => {});
      call.on('error', (err) => state.errors.push(`call: ${err.code || err.message}`));
      call.on('close', () => {
        --state.open;
        open.delete(call);
        lastAnswer = Date.now();
      });
      call.write(start);
    }
  });
}

setInterval(() => {
  for (const call of open) {
    call.write(flush);
    ++state.flushes;
  }
}, args.heartbeat_ms).unref();

const readiness = setInterval(() => {
  if (state.sessions === args.connections * args.streams && Date.now() - lastAnswer >= args.quiet_ms) {
    clearInterval(readiness);
    report(snapshot('ready'));
  }
}, 50);

setTimeout(() => {
  report(snapshot('done'));
  process.exit(0);
}, args.hold_ms);
