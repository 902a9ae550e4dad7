'use strict';
// What the attack scripts share: their arguments, the text they ask for and
// a speech request as gRPC puts it on the wire, built by hand.

const SERVICE = '/experimental.users.wendlemoor.llm.tts_grpc.TTSService/';

// Plain English sentences, repeated up to the length asked for.
const SENTENCES = [
  'The birch canoe slid on the smooth planks.',
  'Glue the sheet to the dark blue background.',
  'It is easy to tell the depth of a well.',
  'These days a chicken leg is a rare dish.',
  'Rice is often served in round bowls.',
  'The juice of lemons makes fine punch.',
  'The box was thrown beside the parked truck.',
  'The hogs were fed chopped corn and garbage.',
  'Four hours of steady work faced us.',
  'A large size in stockings is hard to sell.',
];

function englishText(length) {
  let text = '';
  for (let i = 0; text.length < length; ++i) text += (text ? ' ' : '') + SENTENCES[i % SENTENCES.length];
  text = text.slice(0, length);
  return text.slice(0, text.lastIndexOf(' '));
}

// --name value pairs over `defaults`; numbers stay numbers.
function parseArgs(defaults) {
  const args = { ...defaults };
  const argv = process.argv.slice(2);
  for (let i = 0; i < argv.length; i += 2) {
    const name = argv[i].replace(/^--?/, '');
    if (!(name in defaults) || i + 1 >= argv.length) {
      process.stderr.write(`unknown or incomplete argument ${argv[i]}; known: ${Object.keys(defaults).join(', ')}\n`);
      process.exit(2);
    }
    args[name] = typeof defaults[name] === 'number' ? Number(argv[i + 1]) : argv[i + 1];
  }
  return args;
}

function varint(n) {
  const bytes = [];
  while (n > 0x7f) {
    bytes.push((n & 0x7f) | 0x80);
    n >>>= 7;
  }
  bytes.push(n);
  return Buffer.from(bytes);
}

function stringField(tag, text) {
  const bytes = Buffer.from(text, 'utf8');
  return Buffer.concat([Buffer.from([tag]), varint(bytes.length), bytes]);
}

// A GenerateTTSRequest (input_text = 1, voice_model = 2) in its gRPC frame:
// not compressed, big-endian length, the message.
function requestBody(text, voice) {
  const message = Buffer.concat([stringField(0x0a, text), stringField(0x12, voice)]);
  const prefix = Buffer.alloc(5);
  prefix.writeUInt32BE(message.length, 1);
  return Buffer.concat([prefix, message]);
}

function requestHeaders(method, authority) {
  return {
    ':method': 'POST',
    ':scheme': 'http',
    ':path': SERVICE + method,
    ':authority': authority,
    'content-type': 'application/grpc',
    te: 'trailers',
  };
}

function report(fields) {
  process.stdout.write(JSON.stringify(fields) + '\n');
}

module.exports = { englishText, parseArgs, requestBody, requestHeaders, report };
