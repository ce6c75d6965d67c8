// Headless Chromium (the installed one: puppeteer-core downloads no browser) driven by puppeteer-core over
// a pipe (no port to race for), and the real helper program run in fixture mode over its pipes.
import { spawn, spawnSync } from "node:child_process";
import { mkdtempSync, rmSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { dirname, join } from "node:path";
import { fileURLToPath } from "node:url";
import { createInterface } from "node:readline";
import puppeteer from "puppeteer-core";

const CHROMIUM = process.env.CH_CHROMIUM || "/usr/bin/chromium";
const TRUST_CA = join(dirname(fileURLToPath(import.meta.url)), "../../scripts/trust-ca-for-chromium.sh");
const TRANSPARENT = { r: 0, g: 0, b: 0, a: 0 };

export class Browser {
  // `trustedCA`: a PEM file of a CA the browser trusts for websites, in a home of its own (as the run
  // command's browser trusts the game-backend simulator's CA).
  static async launch({ trustedCA = null } = {}) {
    const profile = mkdtempSync(join(tmpdir(), "ch-overlay-chromium-"));
    const env = { ...process.env };
    if (trustedCA) {
      env.HOME = join(profile, "home");
      const made = spawnSync(TRUST_CA, [env.HOME, trustedCA], { encoding: "utf8" });
      if (made.status !== 0) {
        rmSync(profile, { recursive: true, force: true });
        throw new Error(`trusting ${trustedCA} failed: ${made.stderr}`);
      }
    }
    try {
      const browser = await puppeteer.launch({
        executablePath: CHROMIUM,
        pipe: true,
        headless: true,
        userDataDir: profile,
        env,
        defaultViewport: null,
        args: [
          "--no-sandbox",
          "--disable-gpu",
          "--disable-quic",
          "--mute-audio",
          "--hide-scrollbars",
        ],
      });
      return new Browser(browser, profile);
    } catch (error) {
      rmSync(profile, { recursive: true, force: true });
      throw error;
    }
  }

  constructor(browser, profile) {
    this.browser = browser;
    this.profile = profile;
  }

  async newPage({ width = 1280, height = 720 } = {}) {
    const page = await this.browser.newPage();
    // What the library has no call for (the default background, the renderer's metrics) goes over the
    // page's own protocol session.
    const session = await page.createCDPSession();
    const wrapped = new Page(page, session);
    await page.setViewport({ width, height, deviceScaleFactor: 1 });
    await session.send("Emulation.setDefaultBackgroundColorOverride", { color: TRANSPARENT });
    await session.send("Performance.enable");
    // Records the page's policy violations; scripts added over the protocol run outside the page's policy.
    await page.evaluateOnNewDocument(`window.__violations = [];
        document.addEventListener("securitypolicyviolation", (e) =>
          window.__violations.push(e.violatedDirective + " " + e.blockedURI));`);
    return wrapped;
  }

  async close() {
    await this.browser.close().catch(() => {});
    rmSync(this.profile, { recursive: true, force: true });
  }
}

export class Page {
  constructor(page, session) {
    this.page = page;
    this.session = session;
    // { level, text, url } from console calls and the browser's log entries (puppeteer reports both as
    // console messages; its "warn" is the protocol's "warning"), and uncaught exceptions.
    this.console = [];
    page.on("console", (message) => {
      const level = message.type() === "warn" ? "warning" : message.type();
      this.console.push({ level, text: message.text(), url: message.location()?.url ?? "" });
    });
    page.on("pageerror", (error) => this.console.push({ level: "error", text: error.message ?? String(error) }));
  }

  async goto(url) {
    await this.page.goto(url, { waitUntil: "load" });
  }

  // Evaluates an expression in the page (promises awaited) and returns its value.
  async evaluate(expression) {
    try {
      return await this.page.evaluate(expression);
    } catch (error) {
      throw new Error(`evaluate failed: ${error.message ?? expression}`);
    }
  }

  // Polls `expression` until it is truthy; its last value, or an error after `timeoutMs`.
  async waitFor(expression, timeoutMs = 5000) {
    const deadline = Date.now() + timeoutMs;
    for (;;) {
      const value = await this.evaluate(expression);
      if (value) {
        return value;
      }
      if (Date.now() > deadline) {
        throw new Error(`timed out waiting for ${expression}`);
      }
      await new Promise((resolve) => setTimeout(resolve, 25));
    }
  }

  // A screenshot of the page as it is drawn: over a transparent background (the overlay as OBS gets it),
  // or over `background` ({r, g, b, a}).
  async screenshot(file, { background = null } = {}) {
    if (background) {
      await this.session.send("Emulation.setDefaultBackgroundColorOverride", { color: background });
    }
    const data = await this.page.screenshot({ type: "png", captureBeyondViewport: false });
    if (background) {
      await this.session.send("Emulation.setDefaultBackgroundColorOverride", { color: TRANSPARENT });
    }
    writeFileSync(file, data);
  }

  // The renderer's counters (TaskDuration, ScriptDuration, LayoutCount, …), by name.
  async metrics() {
    const { metrics } = await this.session.send("Performance.getMetrics");
    return Object.fromEntries(metrics.map(({ name, value }) => [name, value]));
  }

  async close() {
    await this.page.close().catch(() => {});
  }
}

// The helper program in fixture mode: a fresh root with probe-config.json holding `configuration` (and
// public-state.json when a state is given), the overlay assets from `assets`, its standard input kept open
// for fixture lines.
export class Helper {
  static async start({ binary, assets, configuration = { layout: "player-row-v1" }, state = null }) {
    const root = mkdtempSync(join(tmpdir(), "ch-overlay-root-"));
    writeFileSync(join(root, "probe-config.json"), JSON.stringify(configuration));
    if (state) {
      writeFileSync(join(root, "public-state.json"), JSON.stringify(state));
    }
    const child = spawn(binary, ["--root", root, "--session", "overlay-test", "--assets", assets], {
      stdio: ["pipe", "pipe", "pipe"],
    });
    const helper = new Helper(child, root);
    helper.ready = await helper.waitFor((message) => message.type === "ready", 10000);
    return helper;
  }

  constructor(child, root) {
    this.child = child;
    this.root = root;
    this.messages = [];
    this.waiters = [];
    this.stderr = "";
    child.stderr.on("data", (chunk) => {
      this.stderr += chunk.toString();
    });
    createInterface({ input: child.stdout }).on("line", (line) => {
      let message;
      try {
        message = JSON.parse(line);
      } catch {
        return;
      }
      for (const waiter of [...this.waiters]) {
        if (waiter.accept(message)) {
          this.waiters.splice(this.waiters.indexOf(waiter), 1);
          waiter.resolve(message);
        }
      }
    });
  }

  waitFor(accept, timeoutMs) {
    return new Promise((resolve, reject) => {
      const waiter = { accept, resolve };
      this.waiters.push(waiter);
      setTimeout(() => {
        const index = this.waiters.indexOf(waiter);
        if (index >= 0) {
          this.waiters.splice(index, 1);
          reject(new Error(`helper: timed out\n${this.stderr}`));
        }
      }, timeoutMs);
    });
  }

  get url() {
    return `http://127.0.0.1:${this.ready.port}/${this.ready.capability}/index.html`;
  }

  get stateUrl() {
    return `http://127.0.0.1:${this.ready.port}/${this.ready.capability}/state`;
  }

  fixture(fields) {
    this.child.stdin.write(`${JSON.stringify({ type: "fixture", ...fields })}\n`);
  }

  async stop() {
    this.child.stdin.end();
    await new Promise((resolve) => {
      const timer = setTimeout(() => {
        this.child.kill("SIGKILL");
        resolve();
      }, 5000);
      if (this.child.exitCode !== null) {
        clearTimeout(timer);
        resolve();
        return;
      }
      this.child.once("exit", () => {
        clearTimeout(timer);
        resolve();
      });
    });
    rmSync(this.root, { recursive: true, force: true });
  }
}
