// The official client of the speech API, unchanged, pointed at tts_server's
// HTTP door: asks for the same text in every format and writes each answer
// to <outdir>/client.<format>; then checks that a refused request reaches it
// as the client's own error class with the status and message.
//   node speech_client.js <base-url> <outdir>
// Exits 77 when the module is not installed (npm ci in this folder).
'use strict';

const fs = require('node:fs');
const path = require('node:path');

let OpenAI;
try {
  ({ OpenAI } = require('openai'));
} catch (e) {
  console.log('SKIPPED: the openai module is not installed; run npm ci in interop/http');
  process.exit(77);
}

const [base, outdir] = process.argv.slice(2);
if (!base || !outdir) {
  console.error('usage: node speech_client.js <base-url> <outdir>');
  process.exit(2);
}

async function main() {
  const client = new OpenAI({ baseURL: `${base}/v1`, apiKey: process.env.TTS_API_KEY || 'no-key-needed', maxRetries: 0 });
  const input = 'The birch canoe slid on the smooth planks. Glue the sheet to the dark blue background.';
  for (const format of ['mp3', 'opus', 'aac', 'flac', 'wav', 'pcm']) {
    const response = await client.audio.speech.create({ model: 'tts_server', voice: 'alloy', input, response_format: format });
    const bytes = Buffer.from(await response.arrayBuffer());
    fs.writeFileSync(path.join(outdir, `client.${format}`), bytes);
    console.log(`${format} ${response.headers.get('content-type')} ${bytes.length}`);
  }
  try {
    await client.audio.speech.create({ model: 'tts_server', voice: 'nobody', input });
    throw new Error('a request with an unknown voice was answered');
  } catch (e) {
    if (!(e instanceof OpenAI.BadRequestError) || e.status !== 400 || !/invalid voice/.test(e.message)) throw e;
    console.log(`refused 400: ${e.message}`);
  }
}

main().catch((e) => {
  console.error(`FAILED: ${e.stack || e}`);
  process.exit(1);
});
