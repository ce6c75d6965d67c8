// Figures of the overlay page in headless Chromium against the real helper (printed, never judged):
//  - latency from a state change on the server (a fixture line to the helper) to the new DOM, and to the
//    next frame after it;
//  - the page's main-thread time and DOM mutations while the state stays unchanged, and while a countdown
//    ticks.
// Usage: node tests/overlay/bench.mjs HELPER_BINARY ASSETS_DIR [changes] [idle-seconds]
import { Browser, Helper } from "./browser.mjs";

const [binary, assets, changesArg = "30", idleArg = "10"] = process.argv.slice(2);
if (!binary || !assets) {
  console.error("usage: node tests/overlay/bench.mjs HELPER_BINARY ASSETS_DIR [changes] [idle-seconds]");
  process.exit(2);
}
const changes = Number(changesArg);
const idleSeconds = Number(idleArg);
const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

function summary(values) {
  const sorted = [...values].sort((a, b) => a - b);
  const at = (q) => sorted[Math.min(sorted.length - 1, Math.floor(q * sorted.length))];
  const mean = sorted.reduce((sum, v) => sum + v, 0) / sorted.length;
  return `median ${at(0.5).toFixed(0)} ms, mean ${mean.toFixed(0)} ms, p90 ${at(0.9).toFixed(0)} ms, max ${sorted[sorted.length - 1].toFixed(0)} ms`;
}

// Main-thread busy time and DOM mutations of the page over `seconds`.
async function quiet(page, seconds) {
  await page.evaluate(`(() => {
    window.__mutations = 0;
    window.__observer?.disconnect();
    window.__observer = new MutationObserver((records) => { window.__mutations += records.length; });
    window.__observer.observe(document, { subtree: true, childList: true, attributes: true, characterData: true });
  })()`);
  const before = await page.metrics();
  const started = performance.now();
  await sleep(seconds * 1000);
  const after = await page.metrics();
  const wall = (performance.now() - started) / 1000;
  const mutations = await page.evaluate("window.__mutations");
  const task = after.TaskDuration - before.TaskDuration;
  const script = after.ScriptDuration - before.ScriptDuration;
  const layout = after.LayoutDuration - before.LayoutDuration;
  const style = after.RecalcStyleDuration - before.RecalcStyleDuration;
  return {
    cpu: `${((task / wall) * 100).toFixed(2)}% of one core (task ${(task * 1000).toFixed(0)} ms in ${wall.toFixed(1)} s: ` +
      `script ${(script * 1000).toFixed(0)} ms, style ${(style * 1000).toFixed(0)} ms, layout ${(layout * 1000).toFixed(0)} ms)`,
    mutations,
    layouts: after.LayoutCount - before.LayoutCount,
    styles: after.RecalcStyleCount - before.RecalcStyleCount,
  };
}

const browser = await Browser.launch();
const helper = await Helper.start({ binary, assets, configuration: { layout: "player-row-v1" } });
try {
  const page = await browser.newPage();
  await page.goto(helper.url);
  await page.waitFor(`document.body.dataset.version === "0"`);
  await sleep(1000);

  // Latency: each change raises the version by one; the page notes when the DOM carries it and when the
  // frame after that starts.
  await page.evaluate(`(() => {
    window.__seen = {};
    new MutationObserver(() => {
      const version = document.body.dataset.version;
      if (!(version in window.__seen)) {
        const dom = Date.now();
        window.__seen[version] = { dom };
        requestAnimationFrame(() => { window.__seen[version].frame = Date.now(); });
      }
    }).observe(document.body, { attributes: true, attributeFilter: ["data-version"] });
  })()`);
  const toDom = [];
  const toFrame = [];
  for (let i = 1; i <= changes; i++) {
    // Spread the changes over the polling period, so that the figures cover every phase of it.
    await sleep(100 + ((i * 97) % 250));
    const sent = Date.now();
    helper.fixture({ running: false, remainingMs: 30000 + i * 1000, player: `Игрок ${i}` });
    const seen = await page.waitFor(`window.__seen["${i}"]?.frame && window.__seen["${i}"]`, 5000);
    toDom.push(seen.dom - sent);
    toFrame.push(seen.frame - sent);
  }
  console.log(`overlay: state change on the server -> new DOM (${changes} changes, poll every 250 ms): ${summary(toDom)}`);
  console.log(`overlay: state change on the server -> next frame: ${summary(toFrame)}`);

  const idle = await quiet(page, idleSeconds);
  console.log(`overlay: unchanged state, ${idleSeconds} s: ${idle.cpu}; ${idle.mutations} DOM mutations, ` +
    `${idle.styles} style recalcs, ${idle.layouts} layouts`);

  helper.fixture({ running: true, remainingMs: 120000 });
  await page.waitFor(`document.body.dataset.version === "${changes + 1}"`, 5000);
  await sleep(1000);
  const ticking = await quiet(page, idleSeconds);
  console.log(`overlay: running countdown, ${idleSeconds} s: ${ticking.cpu}; ${ticking.mutations} DOM mutations, ` +
    `${ticking.styles} style recalcs, ${ticking.layouts} layouts`);
  await page.close();
} finally {
  await browser.close();
  await helper.stop();
}
