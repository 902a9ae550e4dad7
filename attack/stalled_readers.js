'use strict';
// Stalled readers: GenerateTTSStream calls of a long text whose clients
// announce a flow-control window of 0 and never read, --streams of them on
// each of --connections connections.
//
//   node stalled_readers.js --port P [--connections 18] [--streams 1] [--chars 10000] [--hold_ms 30000]
//
// Prints a JSON line {"event":"ready",...} once the server has answered
// every call with its headers (its first audio is waiting to be sent) or a
// status, then, after --hold_ms, {"event":"done",...}.

const http2 = require('http2');
const { englishText, parseArgs, requestBody, requestHeaders, report } = require('./grpc_wire');

const args = parseArgs({
  port: 0, host: '127.0.0.1', connections: 18, streams: 1, chars: 10000, voice: 'bm_george',
  hold_ms: 30000,
});

const started = Date.now();
const state = {
  attack: 'stalled_readers', connected: 0, calls: 0, stalled: 0, answered: {}, open: 0, errors: [],
};
let readyReported = false;

function snapshot(event) {
  return { event, ...state, answered: { ...state.answered }, elapsed_ms: Date.now() - started };
}

function checkReady() {
  const answered = Object.values(state.answered).reduce((a, b) => a + b, 0);
  if (!readyReported && state.calls === args.connections * args.streams && state.stalled + answered === state.calls) {
    readyReported = true;
    report(snapshot('ready'));
  }
}

const body = requestBody(englishText(args.chars), args.voice);
const headers = requestHeaders('GenerateTTSStream', `${args.host}:${args.port}`);
const sessions = [];
for (let c = 0; c < args.connections; ++c) {
  const session = http2.connect(`http://${args.host}:${args.port}`, { settings: { initialWindowSize: 0 } });
  sessions.push(session);
  session.on('error', (err) => state.errors.push(`session: ${err.code || err.message}`));
  session.on('goaway', (code) => state.errors.push(`goaway ${code}`));
  session.on('connect', () => {
    ++state.connected;
    for (let s = 0; s < args.streams; ++s) {
      const call = session.request(headers);
      ++state.calls;
      ++state.open;
      let responded = false;
      call.on('response', (h) => {
        responded = true;
        if (h['grpc-status'] === undefined) {
          ++state.stalled;
        } else {
          state.answered[h['grpc-status']] = (state.answered[h['grpc-status']] || 0) + 1;
        }
        checkReady();
      });
      call.on('error', (err) => state.errors.push(`call: ${err.code || err.message}`));
      call.on('close', () => {
        --state.open;
        if (!responded) {
          state.answered.reset = (state.answered.reset || 0) + 1;
          checkReady();
        }
      });
      call.end(body);
    }
  });
}

setTimeout(() => {
  report(snapshot('done'));
  for (const session of sessions) session.destroy();
  process.exit(0);
}, args.hold_ms);
