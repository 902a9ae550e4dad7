'use strict';
// Loads the speech service's schema (and the standard health protocol) with
// @grpc/proto-loader for @grpc/grpc-js. Field names stay as written in the
// schema (keepCase); proto2 fields that are absent stay absent (no defaults),
// so callers can tell an unset field from a zero one.

const path = require('node:path');

const REPO_ROOT = path.resolve(__dirname, '..');
const TTS_PROTO = path.join(REPO_ROOT, 'llm', 'tts_grpc', 'tts.proto');
const LIVE_PROTO = path.join(REPO_ROOT, 'llm', 'tts_grpc', 'live.proto');
const HEALTH_PROTO = path.join(__dirname, 'health.proto');
const TTS_PACKAGE = 'experimental.users.wendlemoor.llm.tts_grpc';
const LIVE_PACKAGE = 'tts_server.live.v1';
const TTS_SERVICE_NAME = `${TTS_PACKAGE}.TTSService`;

const LOAD_OPTIONS = {
  keepCase: true,
  longs: String,
  enums: String,
  defaults: false,
  oneofs: true,
};

// Exit status a CTest test declares as "skipped".
const SKIP_STATUS = 77;

// Requires grpc-js and proto-loader, or ends the process with SKIP_STATUS and
// a message saying how to install them. Returns { grpc, protoLoader }.
function requireGrpcOrSkip() {
  try {
    return {
      grpc: require('@grpc/grpc-js'),
      protoLoader: require('@grpc/proto-loader'),
    };
  } catch (err) {
    process.stderr.write(
      `SKIPPED: @grpc/grpc-js is not installed in ${path.join(__dirname, 'node_modules')} ` +
        `(${err.code || err.message}); run scripts/interop.sh or "npm ci" in interop/\n`);
    process.exit(SKIP_STATUS);
  }
}

// Returns the TTSService, LiveSpeech and health client constructors, loaded
// into `grpc`.
function loadServices(grpc, protoLoader) {
  const ttsDefinition = protoLoader.loadSync(TTS_PROTO, LOAD_OPTIONS);
  const liveDefinition = protoLoader.loadSync(LIVE_PROTO, LOAD_OPTIONS);
  const healthDefinition = protoLoader.loadSync(HEALTH_PROTO, LOAD_OPTIONS);
  const healthPackage = grpc.loadPackageDefinition(healthDefinition);
  const inPackage = (definition, name) => {
    let p = grpc.loadPackageDefinition(definition);
    for (const part of name.split('.')) p = p[part];
    return p;
  };
  return {
    TTSService: inPackage(ttsDefinition, TTS_PACKAGE).TTSService,
    LiveSpeech: inPackage(liveDefinition, LIVE_PACKAGE).LiveSpeech,
    Health: healthPackage.grpc.health.v1.Health,
  };
}

module.exports = {
  REPO_ROOT,
  TTS_PROTO,
  LIVE_PROTO,
  TTS_PACKAGE,
  TTS_SERVICE_NAME,
  SKIP_STATUS,
  requireGrpcOrSkip,
  loadServices,
};
