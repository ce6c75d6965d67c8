// Headless Chromium driven over the DevTools protocol on a pipe (--remote-debugging-pipe: no port to race
// for, no WebSocket needed), and the real helper program run in fixture mode over its pipes.
import { spawn, spawnSync } from "node:child_process";
import { mkdtempSync, rmSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { dirname, join } from "node:path";
import { fileURLToPath } from "node:url";
import { createInterface } from "node:readline";

const CHROMIUM = process.env.CH_CHROMIUM || "chromium";
const TRUST_CA = join(dirname(fileURLToPath(import.meta.url)), "../../scripts/trust-ca-for-chromium.sh");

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
    const child = spawn(
      CHROMIUM,
      [
        "--headless=new",
        "--no-sandbox",
        "--disable-gpu",
        "--disable-quic",
        "--disable-background-networking",
        "--disable-component-update",
        "--disable-sync",
        "--disable-extensions",
        "--disable-default-apps",
        "--no-first-run",
        "--no-default-browser-check",
        "--mute-audio",
        "--hide-scrollbars",
        "--remote-debugging-pipe",
        `--user-data-dir=${profile}`,
        "about:blank",
      ],
      { stdio: ["ignore", "ignore", "pipe", "pipe", "pipe"], env },
    );
    const browser = new Browser(child, profile);
    await browser.send("Target.setDiscoverTargets", { discover: true });
    return browser;
  }

  constructor(child, profile) {
    this.child = child;
    this.profile = profile;
    this.nextId = 1;
    this.pending = new Map();
    this.listeners = [];
    this.stderr = "";
    this.exited = false;
    child.stderr.on("data", (chunk) => {
      this.stderr = (this.stderr + chunk.toString()).slice(-20000);
    });
    child.on("exit", () => {
      this.exited = true;
      for (const { reject } of this.pending.values()) {
        reject(new Error(`chromium exited\n${this.stderr}`));
      }
      this.pending.clear();
    });
    let buffer = Buffer.alloc(0);
    child.stdio[4].on("data", (chunk) => {
      buffer = Buffer.concat([buffer, chunk]);
      let end;
      while ((end = buffer.indexOf(0)) >= 0) {
        const message = JSON.parse(buffer.subarray(0, end).toString("utf8"));
        buffer = buffer.subarray(end + 1);
        this.dispatch(message);
      }
    });
  }

  dispatch(message) {
    if (message.id !== undefined) {
      const waiter = this.pending.get(message.id);
      this.pending.delete(message.id);
      if (!waiter) {
        return;
      }
      if (message.error) {
        waiter.reject(new Error(`${waiter.method}: ${message.error.message}`));
      } else {
        waiter.resolve(message.result);
      }
      return;
    }
    for (const listener of this.listeners) {
      listener(message);
    }
  }

  send(method, params = {}, sessionId = undefined) {
    if (this.exited) {
      return Promise.reject(new Error("chromium is not running"));
    }
    const id = this.nextId++;
    const message = { id, method, params };
    if (sessionId) {
      message.sessionId = sessionId;
    }
    return new Promise((resolve, reject) => {
      this.pending.set(id, { resolve, reject, method });
      this.child.stdio[3].write(`${JSON.stringify(message)}\0`);
    });
  }

  async newPage({ width = 1280, height = 720 } = {}) {
    const { targetId } = await this.send("Target.createTarget", { url: "about:blank" });
    const { sessionId } = await this.send("Target.attachToTarget", { targetId, flatten: true });
    const page = new Page(this, targetId, sessionId);
    this.listeners.push((message) => {
      if (message.sessionId === sessionId) {
        page.dispatch(message);
      }
    });
    await page.send("Page.enable");
    await page.send("Runtime.enable");
    await page.send("Log.enable");
    await page.send("Performance.enable");
    await page.send("Emulation.setDeviceMetricsOverride", { width, height, deviceScaleFactor: 1, mobile: false });
    await page.send("Emulation.setDefaultBackgroundColorOverride", { color: { r: 0, g: 0, b: 0, a: 0 } });
    // Records the page's policy violations; scripts added over the protocol run outside the page's policy.
    await page.send("Page.addScriptToEvaluateOnNewDocument", {
      source: `window.__violations = [];
        document.addEventListener("securitypolicyviolation", (e) =>
          window.__violations.push(e.violatedDirective + " " + e.blockedURI));`,
    });
    return page;
  }

  async close() {
    if (!this.exited) {
      this.send("Browser.close").catch(() => {});
      await new Promise((resolve) => {
        const timer = setTimeout(() => {
          this.child.kill("SIGKILL");
          resolve();
        }, 5000);
        this.child.once("exit", () => {
          clearTimeout(timer);
          resolve();
        });
      });
    }
    rmSync(this.profile, { recursive: true, force: true });
  }
}

export class Page {
  constructor(browser, targetId, sessionId) {
    this.browser = browser;
    this.targetId = targetId;
    this.sessionId = sessionId;
    this.console = []; // { level, text } from console calls, log entries and uncaught exceptions
    this.loadWaiters = [];
  }

  dispatch(message) {
    const { method, params } = message;
    if (method === "Runtime.consoleAPICalled") {
      const text = params.args.map((arg) => arg.value ?? arg.description ?? "").join(" ");
      this.console.push({ level: params.type, text });
    } else if (method === "Log.entryAdded") {
      const { level, source, text, url = "" } = params.entry;
      this.console.push({ level, text: `${source}: ${text}`, url });
    } else if (method === "Runtime.exceptionThrown") {
      const details = params.exceptionDetails;
      this.console.push({ level: "error", text: details.exception?.description ?? details.text });
    } else if (method === "Page.loadEventFired") {
      const waiters = this.loadWaiters;
      this.loadWaiters = [];
      waiters.forEach((resolve) => resolve());
    }
  }

  send(method, params = {}) {
    return this.browser.send(method, params, this.sessionId);
  }

  async goto(url) {
    const loaded = new Promise((resolve) => this.loadWaiters.push(resolve));
    const result = await this.send("Page.navigate", { url });
    if (result.errorText) {
      throw new Error(`navigation to ${url} failed: ${result.errorText}`);
    }
    await loaded;
  }

  // Evaluates an expression in the page (promises awaited) and returns its value.
  async evaluate(expression) {
    const result = await this.send("Runtime.evaluate", { expression, awaitPromise: true, returnByValue: true });
    if (result.exceptionDetails) {
      throw new Error(`evaluate failed: ${result.exceptionDetails.exception?.description ?? expression}`);
    }
    return result.result.value;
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

  async screenshot(file, { background = null } = {}) {
    if (background) {
      await this.send("Emulation.setDefaultBackgroundColorOverride", { color: background });
    }
    const { data } = await this.send("Page.captureScreenshot", { format: "png", fromSurface: true });
    if (background) {
      await this.send("Emulation.setDefaultBackgroundColorOverride", { color: { r: 0, g: 0, b: 0, a: 0 } });
    }
    writeFileSync(file, Buffer.from(data, "base64"));
  }

  async metrics() {
    const { metrics } = await this.send("Performance.getMetrics");
    return Object.fromEntries(metrics.map(({ name, value }) => [name, value]));
  }

  async close() {
    await this.browser.send("Target.closeTarget", { targetId: this.targetId }).catch(() => {});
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
