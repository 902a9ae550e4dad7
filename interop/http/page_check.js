// Opens tts_server's web page in headless Chromium (driven by puppeteer-core)
// and checks it as a user would: the voice list fills from
// /v1/audio/voices, Speak yields audio the page reports playable, with a time
// to first audio; once in mp3 (streamed through Media Source Extensions)
// and once in wav. Keeps a screenshot at <outdir>/page.png.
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
