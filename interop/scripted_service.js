#!/usr/bin/env node
'use strict';
// A speech service written with @grpc/grpc-js that answers from a script, so
// that the C++ client can be run against an independent gRPC implementation.
//
//   node scripted_service.js --script '<json>' [--record FILE] [--exit-on-stdin-eof]
//   TTS_SCRIPT='<json>' node scripted_service.js
//
// It listens on 127.0.0.1 on a free port and prints that port and a newline on
// stdout once it is ready. The script (JSON) says what each method answers:
//
//   {
//     "stream": {                       // GenerateTTSStream
//       "chunks": [ { "size": 4800,     // audio_content of this many bytes (absent: field unset)
//                     "fill": "a",      // the byte repeated (default "x")
//                     "rate": 24000,    // audio_sample_rate (absent: field unset)
//                     "repeat": 1,      // send this chunk this many times
//                     "delay_ms": 0 } ],// wait this long before each send
//       "error": { "code": "INTERNAL", "details": "boom" }   // status after the chunks
//     },
//     "unary": { "size": 9600, "fill": "q", "rate": 22050 } | { "error": {...} },   // GenerateTTS
//     "local": { "path": "/srv/out.wav" } | { "error": {...} }                        // GenerateTTSLocalFile
//   }
//
// A missing method entry answers an empty reply (or, for the stream, no
// message and OK). Status codes are grpc-js names ("INVALID_ARGUMENT") or
// numbers. With --record, each request is appended to FILE as one line:
//   <method> input_text="..." voice_model="..." speaking_rate=<number>
// where an unset field is left out and strings are JSON-quoted.
// Exits 0 on SIGINT/SIGTERM (and, with --exit-on-stdin-eof, when stdin
// closes, so that it never outlives a harness that died); exits 2 on a bad
// command line or script.

const fs = require('node:fs');
const { requireGrpcOrSkip, loadServices } = require('./tts_proto');

const { grpc, protoLoader } = requireGrpcOrSkip();

function fail(message) {
  process.stderr.write(`scripted_service: ${message}\n`);
  process.exit(2);
}

function parseArgs(argv) {
  const args = { script: process.env.TTS_SCRIPT, record: null, exitOnStdinEof: false };
  for (let i = 0; i < argv.length; ++i) {
    const arg = argv[i];
    const value = () => {
      if (i + 1 >= argv.length) fail(`${arg} needs a value`);
      return argv[++i];
    };
    if (arg === '--script') args.script = value();
    else if (arg === '--record') args.record = value();
    else if (arg === '--exit-on-stdin-eof') args.exitOnStdinEof = true;
    else fail(`unknown argument ${JSON.stringify(arg)}`);
  }
  if (args.script === undefined) fail('no script: pass --script JSON or set TTS_SCRIPT');
  try {
    args.script = JSON.parse(args.script);
  } catch (err) {
    fail(`the script is not JSON: ${err.message}`);
  }
  return args;
}

// A status object for grpc-js from a script's {code, details}.
function statusOf(error, where) {
  let code = error.code;
  if (typeof code === 'string') code = grpc.status[code];
  if (!Number.isInteger(code) || code <= 0 || code > 16) {
    fail(`${where}: bad status code ${JSON.stringify(error.code)}`);
  }
  return { code, details: String(error.details ?? '') };
}

// A GenerateTTSResponse object from a script entry: only the fields it names.
function audioReply(entry, where) {
  const reply = {};
  if (entry.size !== undefined) {
    if (!Number.isInteger(entry.size) || entry.size < 0) fail(`${where}: bad size ${entry.size}`);
    const fill = entry.fill ?? 'x';
    if (typeof fill !== 'string' || Buffer.byteLength(fill) !== 1) fail(`${where}: fill must be one byte`);
    reply.audio_content = Buffer.alloc(entry.size, fill);
  }
  if (entry.rate !== undefined) reply.audio_sample_rate = entry.rate;
  return reply;
}

function describeRequest(method, request) {
  let line = method;
  for (const field of ['input_text', 'voice_model', 'speaking_rate']) {
    if (request[field] === undefined || request[field] === null) continue;
    const value = typeof request[field] === 'string' ? JSON.stringify(request[field]) : String(request[field]);
    line += ` ${field}=${value}`;
  }
  return line;
}

function main() {
  const args = parseArgs(process.argv.slice(2));
  const script = args.script;
  const record = (method, request) => {
    if (args.record) fs.appendFileSync(args.record, describeRequest(method, request) + '\n');
  };

  const streamScript = script.stream ?? {};
  const chunks = (streamScript.chunks ?? []).map((chunk, i) => ({
    message: audioReply(chunk, `stream.chunks[${i}]`),
    repeat: chunk.repeat ?? 1,
    delayMs: chunk.delay_ms ?? 0,
  }));
  const streamError = streamScript.error ? statusOf(streamScript.error, 'stream.error') : null;
  const unary = script.unary ?? {};
  const unaryError = unary.error ? statusOf(unary.error, 'unary.error') : null;
  const unaryReply = audioReply(unary, 'unary');
  const local = script.local ?? {};
  const localError = local.error ? statusOf(local.error, 'local.error') : null;
  const localReply = local.path !== undefined ? { local_tts_file_path: String(local.path) } : {};

  const { TTSService } = loadServices(grpc, protoLoader);
  const server = new grpc.Server();
  server.addService(TTSService.service, {
    GenerateTTSLocalFile(call, callback) {
      record('GenerateTTSLocalFile', call.request);
      if (localError) callback(localError);
      else callback(null, localReply);
    },
    GenerateTTS(call, callback) {
      record('GenerateTTS', call.request);
      if (unaryError) callback(unaryError);
      else callback(null, unaryReply);
    },
    async GenerateTTSStream(call) {
      record('GenerateTTSStream', call.request);
      let cancelled = false;
      call.on('cancelled', () => { cancelled = true; });
      for (const chunk of chunks) {
        for (let n = 0; n < chunk.repeat && !cancelled; ++n) {
          if (chunk.delayMs > 0) await new Promise((resolve) => setTimeout(resolve, chunk.delayMs));
          // Respect flow control: wait for the buffer to drain before the next message.
          if (!call.write(chunk.message)) await new Promise((resolve) => call.once('drain', resolve));
        }
      }
      if (cancelled) return;
      if (streamError) call.emit('error', streamError);
      else call.end();
    },
  });

  server.bindAsync('127.0.0.1:0', grpc.ServerCredentials.createInsecure(), (err, port) => {
    if (err) {
      process.stderr.write(`scripted_service: cannot listen: ${err.message}\n`);
      process.exit(1);
    }
    process.stdout.write(`${port}\n`);
  });

  const stop = () => {
    server.forceShutdown();
    process.exit(0);
  };
  process.on('SIGINT', stop);
  process.on('SIGTERM', stop);
  if (args.exitOnStdinEof) {
    process.stdin.on('end', stop);
    process.stdin.resume();
  }
}

main();
