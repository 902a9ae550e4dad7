// Opens tts_server's web page in headless Chromium (driven by puppeteer-core)
// and checks it as a user would: the voice list fills from
// /v1/audio/voices, Speak yields audio the page reports playable, with a time
// to first audio; once in mp3 (streamed through Media Source Extensions)
// and once in wav. Then the live socket: pcm through Speak, a text typed
// key by key in live mode, each word highlighted as it is heard; and a
// live session stopped with the Stop button. Keeps a screenshot at
// <outdir>/page.png.
//   node page_check.js <base-url> <outdir> [chromium]
// Exits 77 when puppeteer-core or Chromium is missing.
'use strict';

const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');

let puppeteer;
try {
  puppeteer = require('puppeteer-core');
} catch (e) {
  console.log('SKIPPED: the puppeteer-core module is not installed; run npm ci in interop/http');
  process.exit(77);
}

const [base, outdir, chromiumArg] = process.argv.slice(2);
const chromium = chromiumArg || '/usr/bin/chromium';
if (!fs.existsSync(chromium)) {
  console.log(`SKIPPED: Chromium not found at ${chromium} (Debian package chromium)`);
  process.exit(77);
}

// The words of `text` as the service times them: letters and digits,
// without the punctuation around them.
const wordsOf = (text) => text.match(/[\p{L}\p{N}]+/gu) || [];

const liveState = (page) => page.evaluate(() => ({
  ...window.ttsLive, live: document.body.dataset.live, status: document.getElementById('status').textContent,
  heard: document.getElementById('heard').textContent,
}));

// Waits for the latest live session to end, and for its words to have been
// heard; returns its state.
async function liveEnded(page, what) {
  try {
    await page.waitForFunction(() => window.ttsLive && window.ttsLive.end &&
                                      window.ttsLive.highlighted.length >= window.ttsLive.words.length,
                               { timeout: 45000, polling: 100 });
  } catch (e) {
    throw new Error(`${what}: the session did not end with every word heard: ${JSON.stringify(await liveState(page))}`);
  }
  await new Promise((resolve) => setTimeout(resolve, 300));  // room for a frame that should not come
  return liveState(page);
}

// Checks a live session that spoke all of `text`: audio, a word message for
// every word in order whose byte offsets point at it, each word
// highlighted in order, the end just past the last word, nothing after it.
function checkSpokenWhole(state, text, what) {
  const fail = (why) => { throw new Error(`${what}: ${why}: ${JSON.stringify(state)}`); };
  if (state.sent !== text) fail('the page sent another text');
  if (state.heard !== text) fail('the view does not show the text sent');
  if (!(state.frames > 0)) fail('no audio frame');
  if (Math.abs(state.audioBytes - state.end.audio_seconds * 48000) > 480) fail('the audio is not what the end says');
  const bytes = Buffer.from(text, 'utf8');
  let last = 0;
  for (const w of state.words) {
    if (w.text_start < last || !(w.text_end > w.text_start)) fail(`word ${w.word} is out of order`);
    if (bytes.subarray(w.text_start, w.text_end).toString('utf8') !== w.word) fail(`word ${w.word}'s offsets point elsewhere`);
    last = w.text_end;
  }
  const expected = JSON.stringify(wordsOf(text));
  if (JSON.stringify(state.words.map((w) => w.word)) !== expected) fail(`the words are not ${expected}`);
  if (JSON.stringify(state.highlighted) !== expected) fail(`the words highlighted are not ${expected}`);
  // Against the audio clock: a word is never marked before its audio plays.
  state.words.forEach((w, i) => {
    if (state.highlightedAt[i] < w.audio_start - 0.03) fail(`word ${w.word} was marked before it was heard`);
  });
  if (state.end.spoken_text_end !== last) fail('the end is not just past the last word');
  if (state.framesAfterEnd !== 0) fail('audio came after the end');
  if (state.live !== 'ended' || !state.status.startsWith('Done')) fail('the page does not say it is done');
}

async function main() {
  const profile = fs.mkdtempSync(path.join(os.tmpdir(), 'tts-page-profile-'));
  const browser = await puppeteer.launch({
    executablePath: chromium,
    headless: true,
    args: ['--headless', '--no-sandbox', '--disable-gpu', '--disable-quic', '--no-first-run',
           '--disable-background-networking', '--disable-component-update', '--disable-sync',
           `--user-data-dir=${profile}`, '--autoplay-policy=no-user-gesture-required'],
  });
  try {
    const page = await browser.newPage();
    const problems = [];
    page.on('pageerror', (e) => problems.push(`page error: ${e.message}`));
    await page.setViewport({ width: 900, height: 800 });
    await page.goto(`${base}/`, { waitUntil: 'load' });
    await page.waitForSelector('body[data-voices]', { timeout: 15000 });
    const voices = await page.$$eval('#voice option', (options) => options.map((o) => o.value));
    if (voices.length < 20 || !voices.includes('bm_george') || !voices.includes('alloy')) {
      throw new Error(`the voice list did not fill: ${voices.join(',')}`);
    }
    console.log(`voices ${voices.length}`);
    for (const format of ['mp3', 'wav']) {
      await page.select('#format', format);
      await page.select('#voice', 'alloy');
      await page.click('#speak');
      await page.waitForSelector('body[data-audio="playable"][data-first-audio-ms]', { timeout: 30000 });
      await page.waitForFunction(() => document.getElementById('status').textContent.startsWith('Done'),
                                 { timeout: 30000 });
      const state = await page.evaluate(() => {
        const player = document.getElementById('player');
        return { readyState: player.readyState, error: player.error && player.error.message,
                 firstAudioMs: Number(document.body.dataset.firstAudioMs), status: document.getElementById('status').textContent,
                 mse: window.MediaSource ? MediaSource.isTypeSupported('audio/mpeg') : false };
      });
      if (state.error || state.readyState < 2 || !(state.firstAudioMs >= 0)) {
        throw new Error(`${format}: the page did not report playable audio: ${JSON.stringify(state)}`);
      }
      console.log(`${format} playable readyState=${state.readyState} first_audio_ms=${state.firstAudioMs} mse_mp3=${state.mse}`);
    }
    // pcm through Speak goes over the live socket, with its words highlighted.
    const pcmText = 'One, two, three. The café is open!';
    await page.$eval('#text', (t, v) => { t.value = v; }, pcmText);
    await page.select('#format', 'pcm');
    await page.click('#speak');
    checkSpokenWhole(await liveEnded(page, 'pcm'), pcmText, 'pcm');
    console.log('pcm spoken with highlighting');

    // Live mode: typed key by key, sent while it is typed.
    const typed = 'Good morning, dear café owner. The bread is warm, the coffee is ready, and the sun is up.';
    await page.$eval('#text', (t) => { t.value = ''; });
    await page.click('#live');
    await page.focus('#text');
    await page.keyboard.type(typed, { delay: 40 });
    await page.click('#live');  // leaving live mode ends the text
    let state = await liveEnded(page, 'live');
    checkSpokenWhole(state, typed, 'live');
    if (!(state.pieces > 3)) throw new Error(`live: the text went in ${state.pieces} pieces, not as it was typed`);
    if (!(state.sentAtFirstAudio < typed.length)) throw new Error('live: no audio came before the typing ended');
    console.log(`live words=${state.words.length} highlighted=${state.highlighted.length} pieces=${state.pieces} ` +
                `frames=${state.frames} audio_seconds=${state.end.audio_seconds} first_audio_after_chars=${state.sentAtFirstAudio}`);

    // Stopped: the last clause is unfinished, so it cannot have been spoken
    // when Stop is pressed after the first audio.
    const unfinished = 'The first sentence is here, and it goes on. The second one is still being typed and';
    await page.$eval('#text', (t) => { t.value = ''; });
    await page.click('#live');
    await page.focus('#text');
    await page.keyboard.type(unfinished, { delay: 20 });
    await page.waitForFunction(() => window.ttsLive && window.ttsLive.frames > 0, { timeout: 30000 })
      .catch(async () => { throw new Error(`stop: no audio came: ${JSON.stringify(await liveState(page))}`); });
    await page.waitForFunction((t) => window.ttsLive.sent === t, { timeout: 5000 }, unfinished)
      .catch(async () => { throw new Error(`stop: the text typed was not sent: ${JSON.stringify(await liveState(page))}`); });
    await page.click('#stop');
    await page.waitForFunction(() => window.ttsLive.end || window.ttsLive.error, { timeout: 30000 })
      .catch(async () => { throw new Error(`stop: no end came: ${JSON.stringify(await liveState(page))}`); });
    await new Promise((resolve) => setTimeout(resolve, 500));
    state = await liveState(page);
    const fail = (why) => { throw new Error(`stop: ${why}: ${JSON.stringify(state)}`); };
    if (!state.end) fail('an error instead of the end');
    const length = Buffer.byteLength(state.sent);
    if (state.sent !== unfinished) fail('the page sent another text');
    if (!(state.end.spoken_text_end < length)) fail('the end says all the text was spoken');
    const ends = [0, ...state.words.map((w) => w.text_end)];
    if (!ends.includes(state.end.spoken_text_end)) fail('the end is not just past a word');
    if (state.framesAfterEnd !== 0) fail('audio came after the end');
    if (state.live !== 'stopped' || !state.status.startsWith('Stopped')) fail('the page does not say it stopped');
    await page.click('#live');
    console.log(`stopped spoken_text_end=${state.end.spoken_text_end} of ${length} frames=${state.frames}`);
    await page.screenshot({ path: path.join(outdir, 'page.png') });
    if (problems.length) throw new Error(problems.join('\n'));
  } finally {
    await browser.close();
    fs.rmSync(profile, { recursive: true, force: true });
  }
}

main().catch((e) => {
  console.error(`FAILED: ${e.stack || e}`);
  process.exit(1);
});
