// The overlay page in headless Chromium against the real helper in fixture mode: for each scenario the DOM
// shows what the state says, the page breaks no rule of its content policy and logs no error, and a
// screenshot is kept (transparent, and a preview over a dark backdrop) in CH_OVERLAY_ARTIFACTS; the small
// marks stay legible after a stream's encode.
//
// Environment: CH_HELPER_BINARY (the helper program), CH_OVERLAY_ASSETS (the data directory),
// CH_OVERLAY_ARTIFACTS (where screenshots go), CH_CHROMIUM (default "chromium"), CH_FFMPEG (default
// "ffmpeg").
import assert from "node:assert/strict";
import { mkdirSync, mkdtempSync, rmSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { after, before, describe, test } from "node:test";

import { Browser, Helper } from "./browser.mjs";
import { colourShare, decodePicture, encodeAndDecode, measureMark } from "./legibility.mjs";
import { startSimulator } from "./simulator.mjs";
import * as states from "./states.mjs";

const binary = process.env.CH_HELPER_BINARY;
const assets = process.env.CH_OVERLAY_ASSETS;
const artifacts = process.env.CH_OVERLAY_ARTIFACTS || "overlay-artifacts";
assert.ok(binary && assets, "CH_HELPER_BINARY and CH_OVERLAY_ASSETS must be set");
mkdirSync(artifacts, { recursive: true });

const BACKDROP = { r: 38, g: 44, b: 56, a: 1 };
const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

let browser;
let images;

before(async () => {
  images = await states.startImageServer();
  browser = await Browser.launch();
});

after(async () => {
  await browser?.close();
  images?.server.close();
});

// Starts a helper serving `state`, opens the page, waits until it shows that state's version and its
// entrance transitions are over; `run` gets the page and the helper, which are closed afterwards.
// `backendURL` is the origin the page's policy allows images from; `clean` asks for a clean console.
async function withOverlay({ state, layout = "player-row-v1", backendURL = images.origin, on = browser, clean = true },
  run) {
  const configuration = { backendURL };
  if (layout) {
    configuration.layout = layout;
  }
  const helper = await Helper.start({ binary, assets, configuration, state });
  const page = await on.newPage();
  try {
    await page.goto(helper.url);
    await page.waitFor(`document.body.dataset.version === ${JSON.stringify(String(state.version))}`);
    await page.waitFor(`!document.body.classList.contains("is-loading")`);
    await sleep(700);
    await run(page, helper);
    if (clean) {
      await assertCleanConsole(page);
    }
  } finally {
    await page.close();
    await helper.stop();
  }
}

// No policy violation, no script error; failed loads only for the avatar that is meant to be missing and
// the browser's own favicon request (outside the capability path, so 403).
async function assertCleanConsole(page) {
  assert.deepEqual(await page.evaluate("window.__violations"), []);
  const problems = page.console.filter(
    (entry) =>
      (entry.level === "error" || entry.level === "warning" || /Content Security Policy/i.test(entry.text)) &&
      !(entry.url ?? "").endsWith("/favicon.ico") &&
      !(entry.url ?? "").endsWith("/avatar/missing.svg"),
  );
  assert.deepEqual(problems, []);
}

async function shoot(page, name) {
  await page.screenshot(join(artifacts, `${name}.png`));
  await page.screenshot(join(artifacts, `${name}-preview.png`), { background: BACKDROP });
}

// What the page shows of each card.
function cards(page) {
  return page.evaluate(`Array.from(document.querySelectorAll(".row .card"), (card) => {
    const avatar = card.querySelector(".card__avatar");
    const name = card.querySelector(".card__name");
    const box = card.getBoundingClientRect();
    return {
      seat: card.querySelector(".card__seat").textContent,
      name: name.textContent,
      nameCut: name.scrollWidth > name.clientWidth && getComputedStyle(name).textOverflow === "ellipsis",
      avatar: avatar.hidden || avatar.classList.contains("is-broken") || !avatar.complete ||
        avatar.naturalWidth === 0 ? null : avatar.src,
      placeholder: getComputedStyle(card.querySelector(".card__placeholder")).display !== "none"
        ? card.querySelector(".card__placeholder").textContent : null,
      fouls: card.querySelectorAll(".card__fouls i.is-on").length,
      foulsExtra: card.querySelector(".card__fouls-extra").textContent,
      speaking: card.classList.contains("is-speaking"),
      timer: card.querySelector(".card__timer").textContent,
      nominated: card.classList.contains("is-nominated") &&
        getComputedStyle(card.querySelector(".card__nominated")).opacity === "1",
      role: card.classList.contains("has-role") ? card.querySelector(".card__role").textContent : null,
      dead: card.classList.contains("is-dead"),
      left: box.left, right: box.right, top: box.top, bottom: box.bottom, width: box.width,
    };
  })`);
}

describe("player row", () => {
  test("a day with a speaker, nominations, fouls and the club's design", async () => {
    const state = states.daySpeaker(images.origin);
    await withOverlay({ state }, async (page) => {
      const shown = await cards(page);
      assert.equal(shown.length, 10);
      state.players.forEach((player, i) => {
        const card = shown[i];
        assert.equal(card.seat, String(player.seatNumber));
        assert.equal(card.name, player.displayName);
        assert.equal(card.speaking, player.isSpeaking, `seat ${i + 1} speaking`);
        assert.equal(card.nominated, player.isNominated, `seat ${i + 1} nominated`);
        assert.equal(card.dead, !player.isAlive, `seat ${i + 1} dead`);
        assert.equal(card.fouls, Math.min(player.fouls, 4), `seat ${i + 1} fouls`);
        assert.equal(card.foulsExtra, player.fouls > 4 ? `+${player.fouls - 4}` : "");
        assert.equal(card.role, null, "roles stay hidden while rolesVisible is false");
        const loads = player.avatarUrl !== null && !player.avatarUrl.endsWith("missing.svg");
        assert.equal(card.avatar, loads ? player.avatarUrl : null, `seat ${i + 1} avatar`);
        if (!loads) {
          const initials = player.displayName.split(" ").slice(0, 2).map((word) => word[0].toUpperCase());
          assert.equal(card.placeholder, initials.join(""), `seat ${i + 1} placeholder`);
        }
      });
      assert.equal(shown[3].timer, "0:42");
      assert.equal(shown[2].placeholder, "МБ");
      assert.ok(shown[3].top < shown[2].top, "the speaker's card is lifted");

      const page_ = await page.evaluate(`({
        title: document.querySelector(".bar__title").textContent,
        phase: document.querySelector(".bar__phase-text").textContent,
        logo: document.querySelector(".bar__logo").src,
        accent: getComputedStyle(document.querySelector(".card.is-speaking .card__timer")).backgroundColor,
        cardBackground: getComputedStyle(document.querySelector(".card")).backgroundColor,
        pageBackground: getComputedStyle(document.body).backgroundColor + "|" +
          getComputedStyle(document.documentElement).backgroundColor,
        staleShown: getComputedStyle(document.querySelector(".bar__stale")).display !== "none",
      })`);
      assert.equal(page_.title, state.design.title);
      assert.equal(page_.phase, "День");
      assert.equal(page_.logo, state.logoUrl);
      assert.equal(page_.accent, "rgb(255, 181, 71)");
      assert.equal(page_.cardBackground, "rgb(22, 17, 42)");
      assert.equal(page_.pageBackground, "rgba(0, 0, 0, 0)|rgba(0, 0, 0, 0)");
      assert.equal(page_.staleShown, false);
      await shoot(page, "day-speaker");
    });
  });

  test("roles visible", async () => {
    const state = states.rolesVisible(images.origin);
    await withOverlay({ state }, async (page) => {
      const shown = await cards(page);
      assert.deepEqual(
        shown.map((card) => card.role),
        state.players.map((player) => player.role),
      );
      await shoot(page, "roles-visible");
    });
  });

  test("a closed night", async () => {
    const state = states.closedNight(images.origin);
    await withOverlay({ state }, async (page) => {
      const night = await page.evaluate(`({
        night: document.body.classList.contains("is-night"),
        open: document.body.classList.contains("is-night-open"),
        phase: document.querySelector(".bar__phase-text").textContent,
        speaking: document.querySelectorAll(".card.is-speaking").length,
        filter: getComputedStyle(document.querySelector(".card")).filter,
      })`);
      assert.deepEqual(
        { ...night, filter: undefined },
        { night: true, open: false, phase: "Ночь", speaking: 0, filter: undefined },
      );
      assert.match(night.filter, /saturate/);
      await shoot(page, "closed-night");
    });
  });

  test("a stale state is marked but keeps its data", async () => {
    const state = states.stale(images.origin);
    await withOverlay({ state }, async (page) => {
      const stale = await page.evaluate(`({
        stale: document.body.classList.contains("is-stale"),
        note: getComputedStyle(document.querySelector(".bar__stale")).display !== "none",
        text: document.querySelector(".bar__stale").textContent,
        cards: document.querySelectorAll(".row .card").length,
      })`);
      assert.deepEqual(stale, { stale: true, note: true, text: "данные устарели", cards: 10 });
      await shoot(page, "stale");
    });
  });

  test("ten players with long names and no avatars fit the row", async () => {
    const state = states.longNames();
    await withOverlay({ state }, async (page) => {
      const shown = await cards(page);
      assert.equal(shown.length, 10);
      for (const [i, card] of shown.entries()) {
        assert.equal(card.name, state.players[i].displayName, "the whole name is in the DOM");
        assert.ok(card.nameCut, `seat ${i + 1}: the long name is ellipsised`);
        assert.equal(card.avatar, null);
        assert.ok(card.placeholder.length >= 1 && card.placeholder.length <= 2, "initials as placeholder");
      }
      assert.ok(shown[0].left >= 0 && shown[9].right <= 1280, "the row stays on the page");
      assert.ok(new Set(shown.map((card) => Math.round(card.width))).size === 1, "cards of one width");
      await shoot(page, "long-names");
    });
  });

  test("more than ten players all stay on the page", async () => {
    for (const count of [12, 16]) {
      const state = states.crowded(count);
      await withOverlay({ state }, async (page) => {
        const shown = await cards(page);
        assert.equal(shown.length, count);
        assert.ok(shown[0].left >= 0 && shown[count - 1].right <= 1280, `${count} cards inside 1280 px`);
        assert.ok(shown.every((card) => card.bottom <= 720 && card.width >= 50), `${count} cards readable`);
        assert.equal(shown[count - 1].timer, "0:15");
        await shoot(page, `crowded-${count}`);
      });
    }
  });

  test("follows the helper live, ticks locally, keeps the last state when the helper is gone", async () => {
    await withOverlay({ state: states.daySpeaker(images.origin) }, async (page, helper) => {
      // A fixture update replaces the state: the synthetic ten players, seat 1 speaking on a running timer.
      helper.fixture({ running: true, remainingMs: 5000 });
      await page.waitFor(`document.body.dataset.version === "13"`, 3000);
      const names = await page.evaluate(
        `Array.from(document.querySelectorAll(".card__name"), (name) => name.textContent)`,
      );
      assert.deepEqual(
        names,
        Array.from({ length: 10 }, (_, i) => `Проверка ${i + 1}`),
      );
      const first = await page.evaluate(`document.querySelector(".card.is-speaking .card__timer").textContent`);
      assert.match(first, /^0:0[45]$/);
      await page.waitFor(
        `document.querySelector(".card.is-speaking .card__timer").textContent !== ${JSON.stringify(first)}`,
        2500,
      );
      assert.equal(await page.evaluate(`document.body.dataset.version`), "13", "ticked without a new state");

      helper.fixture({ night: true, mode: "open", updateState: true });
      await page.waitFor(`document.body.classList.contains("is-night-open")`, 3000);

      await helper.stop();
      await page.waitFor(`document.body.classList.contains("is-stale")`, 6000);
      const kept = await page.evaluate(`document.querySelectorAll(".row .card").length`);
      assert.equal(kept, 10, "the last good state stays on the page");
      // Failed fetches of the stopped helper are network errors the page rides out; drop them.
      page.console = page.console.filter((entry) => !/ERR_CONNECTION_REFUSED|Failed to fetch/.test(entry.text));
    });
  });
});

describe("single speaker", () => {
  test("the current speaker and the countdown", async () => {
    const state = {
      version: 5,
      player: "7. Анна Каренина",
      running: false,
      remainingMs: 9400,
      anchorMs: Date.now(),
      synthetic: true,
    };
    await withOverlay({ state, layout: null }, async (page) => {
      const plate = await page.evaluate(`({
        layout: document.body.dataset.layout,
        name: document.querySelector(".plate__name").textContent,
        timer: document.querySelector(".plate__timer").textContent,
        tone: document.querySelector(".plate").dataset.tone,
        accent: getComputedStyle(document.querySelector(".plate__accent")).backgroundColor,
      })`);
      assert.deepEqual(plate, {
        layout: "single",
        name: "7. Анна Каренина",
        timer: "0:10",
        tone: "warning",
        accent: "rgb(128, 237, 195)",
      });
      await shoot(page, "single-speaker");
    });
  });
});

test("the helper serves the page under its content policy", async () => {
  const helper = await Helper.start({ binary, assets, configuration: { layout: "player-row-v1" } });
  try {
    const response = await fetch(helper.url);
    const policy = response.headers.get("content-security-policy");
    assert.match(policy, /script-src 'self';/);
    assert.match(policy, /style-src 'self';/);
    const html = await response.text();
    assert.doesNotMatch(html, /<script(?![^>]*\bsrc=)[^>]*>/i, "no inline script");
    assert.doesNotMatch(html, /<style|\sstyle=|\son[a-z]+=/i, "no inline style or handler");
  } finally {
    await helper.stop();
  }
});

// Every small mark stays legible on a stream: measured on a frame of a real 2500 kbit/s x264 encode of the
// page over a busy moving picture (legibility.mjs), its ink against its ground and its size in pixels.
describe("on a compressed stream", () => {
  // Letters are measured within their own plate; a dot within a ring of what surrounds it.
  const TEXT = { contrast: 4.5, size: "inkHeight", minSize: 8, pad: 0 };
  const MARKS = [
    { name: "foul mark", selector: ".card__fouls i.is-on", contrast: 3, size: "discDiameter", minSize: 8, pad: 3 },
    { name: "fouls beyond four", selector: ".card__fouls-extra:not(:empty)", ...TEXT },
    { name: "out badge", selector: ".card.is-dead .card__out", ...TEXT },
    { name: "nominated badge", selector: ".card.is-nominated .card__nominated", ...TEXT },
    { name: "speaker's timer", selector: ".card.is-speaking .card__timer", ...TEXT },
    { name: "seat number", selector: ".card__seat", ...TEXT },
    { name: "role", selector: ".card.has-role .card__role", ...TEXT },
  ];
  const SCENES = [
    ["a day", states.daySpeaker, ["foul mark", "fouls beyond four", "out badge", "nominated badge", "speaker's timer",
      "seat number"]],
    ["roles at the end", states.rolesVisible, ["role", "out badge", "seat number"]],
    ["a closed night", states.closedNight, ["foul mark", "out badge", "seat number"]],
  ];

  for (const [title, makeState, expected] of SCENES) {
    test(title, async (t) => {
      const state = makeState(images.origin);
      const dir = mkdtempSync(join(tmpdir(), "ch-overlay-encode-"));
      try {
        await withOverlay({ state }, async (page) => {
          const found = await page.evaluate(`(${JSON.stringify(MARKS)}).flatMap((mark) =>
            Array.from(document.querySelectorAll(mark.selector), (element) => {
              const box = element.getBoundingClientRect();
              const seat = element.closest(".card")?.querySelector(".card__seat")?.textContent ?? "";
              return { name: mark.name, seat, left: box.left, top: box.top, right: box.right, bottom: box.bottom };
            }))`);
          const shown = new Set(found.map((mark) => mark.name));
          assert.deepEqual(expected.filter((name) => !shown.has(name)), [], "marks the scene must show");
          const file = join(dir, "overlay.png");
          await page.screenshot(file);
          const frame = encodeAndDecode(file, dir);
          const failures = [];
          for (const mark of found) {
            const rule = MARKS.find((m) => m.name === mark.name);
            const measured = measureMark(frame, mark, rule.pad);
            const line = `${mark.name} (seat ${mark.seat}): contrast ${measured.contrast.toFixed(2)}, ` +
              `${rule.size} ${measured[rule.size].toFixed(1)} px`;
            t.diagnostic(line);
            if (measured.contrast < rule.contrast || measured[rule.size] < rule.minSize) {
              failures.push(`${line} (needs ${rule.contrast}:1 and ${rule.minSize} px)`);
            }
          }
          assert.deepEqual(failures, []);
        });
      } finally {
        rmSync(dir, { recursive: true, force: true });
      }
    });
  }
});

// The pictures as the run command shows them: the simulator serves them over HTTPS under its own CA,
// which the run command's browser trusts (scripts/trust-ca-for-chromium.sh); each avatar's own colour is
// found on its card and the logo's in the bar. A browser that does not trust the CA shows initials.
test("avatars and the logo from the game backend under its own CA", async () => {
  const AVATAR_COLOURS = { 1: "#3d5a80", 3: "#ee6c4d", 5: "#6a994e", 7: "#f2cc8f", 9: "#e07a5f" };
  const dir = mkdtempSync(join(tmpdir(), "ch-overlay-media-"));
  const simulator = await startSimulator(dir);
  let trusting;
  try {
    trusting = await Browser.launch({ trustedCA: simulator.ca });
    const day = states.daySpeaker(simulator.url);
    const state = {
      ...day,
      players: day.players.map((p) => ({ ...p, avatarUrl: `${simulator.url}/media/avatar-${p.seatNumber}.svg` })),
      logoUrl: `${simulator.url}/media/logo.svg`,
    };
    await withOverlay({ state, backendURL: simulator.url, on: trusting }, async (page) => {
      const shown = await cards(page);
      assert.deepEqual(
        shown.map((card) => card.avatar),
        state.players.map((p) => p.avatarUrl),
      );
      const boxes = await page.evaluate(`({
        avatars: Array.from(document.querySelectorAll(".row .card__avatar"), (img) => {
          const box = img.getBoundingClientRect();
          return { left: box.left, top: box.top, right: box.right, bottom: box.bottom };
        }),
        logo: (() => {
          const box = document.querySelector(".bar__logo").getBoundingClientRect();
          return { left: box.left, top: box.top, right: box.right, bottom: box.bottom };
        })(),
      })`);
      const file = join(dir, "page.png");
      await page.screenshot(file, { background: BACKDROP });
      const picture = decodePicture(file);
      for (const [seat, colour] of Object.entries(AVATAR_COLOURS)) {
        const share = colourShare(picture, boxes.avatars[seat - 1], colour);
        assert.ok(share > 0.2, `seat ${seat}: ${(share * 100).toFixed(1)}% of its avatar is ${colour}`);
      }
      assert.ok(colourShare(picture, boxes.logo, "#101b2b") > 0.3, "the logo's plate in the bar");
      assert.ok(colourShare(picture, boxes.logo, "#80edc3", 40) > 0.02, "the logo's lettering in the bar");
      await shoot(page, "backend-media");
    });
    await withOverlay({ state, backendURL: simulator.url, clean: false }, async (page) => {
      const shown = await cards(page);
      assert.deepEqual(
        shown.map((card) => card.avatar),
        state.players.map(() => null),
        "a browser without the CA loads no avatar",
      );
    });
  } finally {
    await trusting?.close();
    await simulator.stop();
    rmSync(dir, { recursive: true, force: true });
  }
});
