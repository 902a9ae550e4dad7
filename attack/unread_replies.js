'use strict';
// Unread replies: one connection that announces a flow-control window of 0
// and never reads, opening many GenerateTTS calls. The server can send
// headers and trailers-only answers, never a reply's DATA.
//
//   node unread_replies.js --port P [--calls 60] [--chars 1000] [--hold_ms 20000]
//
// Prints a JSON line {"event":"ready",...} once every call has been sent and
// none has been answered for --quiet_ms (the refusals are in), then, after
// --hold_ms, {"event":"done",...}: calls sent, answered (by gRPC status),
// still open, errors.

const http2 = require('http2');
const { englishText, parseArgs, requestBody, requestHeaders, report } = require('./grpc_wire');

const args = parseArgs({
  port: 0, host: '127.0.0.1', calls: 60, chars: 1000, voice: 'bm_george', method: 'GenerateTTS',
  hold_ms: 20000, quiet_ms: 1000,
});

const started = Date.now();
const state = {
  attack: 'unread_replies', connected: false, calls: 0, headers: 0, answered: {}, open: 0, errors: [],
};
let lastAnswer = Date.now();

function snapshot(event) {
  return { event, ...state, answered: { ...state.answered }, elapsed_ms: Date.now() - started };
}

const session = http2.connect(`http://${args.host}:${args.port}`, { settings: { initialWindowSize: 0 } });
session.on('error', (err) => state.errors.push(`session: ${err.code || err.message}`));
session.on('goaway', (code) => state.errors.push(`goaway ${code}`));
session.on('connect', () => {
  state.connected = true;
  const body = requestBody(englishText(args.chars), args.voice);
  const headers = requestHeaders(args.method, `${args.host}:${args.port}`);
  for (let i = 0; i < args.calls; ++i) {
    const call = session.request(headers);
    ++state.calls;
    ++state.open;
    call.on('response', (h) => {
      if (h['grpc-status'] === undefined) {
        ++state.headers;  // a reply on its way, held back by the window
        return;
      }
      state.answered[h['grpc-status']] = (state.answered[h['grpc-status']] || 0) + 1;
      lastAnswer = Date.now();
    });
    call.on('error', (err) => state.errors.push(`call: ${err.code || err.message}`));
    call.on('close', () => {
      --state.open;
      lastAnswer = Date.now();
    });
    call.end(body);
  }
  const readiness = setInterval(() => {
    if (Date.now() - lastAnswer >= args.quiet_ms) {
      clearInterval(readiness);
      report(snapshot('ready'));
    }
  }, 50);
});

setTimeout(() => {
  report(snapshot('done'));
  session.destroy();
  process.exit(0);
}, args.hold_ms);
