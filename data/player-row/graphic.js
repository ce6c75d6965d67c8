// The overlay page: polls the public state next to the page a few times a second and writes to the DOM only
// what changed. Serves both layouts; the page's <body data-layout> says which ("row" or "single").
import {
  FETCH_STALE_AFTER_MS,
  changedFields,
  foulMarks,
  isObject,
  nextTickIn,
  overlayModel,
  sameOrder,
} from "./card-model.mjs";

const POLL_MS = 250;
const FETCH_TIMEOUT_MS = 2000;
const STATE_URL = new URL("state", document.baseURI).href;

const body = document.body;
const layout = body.dataset.layout === "single" ? "single" : "row";
const $ = (selector, root = document) => root.querySelector(selector);

let stateText = null; // the last answer that was a JSON object
let state = null;
let lastGoodAt = performance.now();
let fetchStale = false;
let tickTimer = null;
let shown = null; // the model last written to the page

// Writers that touch the DOM only on a change, so that an unchanged state costs no style or layout work.
function setText(element, text) {
  if (element.textContent !== text) {
    element.textContent = text;
  }
}

function setClass(element, name, on) {
  if (element.classList.contains(name) !== on) {
    element.classList.toggle(name, on);
  }
}

function setHidden(element, hidden) {
  if (element.hidden !== hidden) {
    element.hidden = hidden;
  }
}

function setData(element, key, value) {
  if (element.dataset[key] !== value) {
    element.dataset[key] = value;
  }
}

function setImage(image, url) {
  const wanted = url ?? "";
  if (image.dataset.src === wanted) {
    return;
  }
  image.dataset.src = wanted;
  image.classList.remove("is-broken");
  if (wanted === "") {
    image.removeAttribute("src");
    image.hidden = true;
  } else {
    image.hidden = false;
    image.src = wanted;
  }
}

function brokenImage(event) {
  event.currentTarget.classList.add("is-broken");
}

function setDesign(design) {
  const root = document.documentElement.style;
  if (!shown || shown.design.accent !== design.accent) {
    root.setProperty("--accent", design.accent);
  }
  if (!shown || shown.design.cardBackground !== design.cardBackground) {
    root.setProperty("--card-bg", design.cardBackground);
  }
}

function renderPage(model) {
  setData(body, "version", model.version);
  setClass(body, "is-loading", false);
  setClass(body, "is-stale", model.stale);
  setClass(body, "is-night", model.night);
  setClass(body, "is-night-open", model.night && model.nightMode === "open");
  setDesign(model.design);
}

// ---- the player row

const cardElements = new Map(); // key -> { element, parts, model }
const template = layout === "row" ? $("#card-template") : null;

function newCard(key) {
  const element = template.content.firstElementChild.cloneNode(true);
  element.dataset.key = key;
  const parts = {
    avatar: $(".card__avatar", element),
    placeholder: $(".card__placeholder", element),
    seat: $(".card__seat", element),
    name: $(".card__name", element),
    role: $(".card__role", element),
    fouls: Array.from(element.querySelectorAll(".card__fouls i")),
    foulsExtra: $(".card__fouls-extra", element),
    foulsBox: $(".card__fouls", element),
    timer: $(".card__timer", element),
  };
  parts.avatar.addEventListener("error", brokenImage);
  return { element, parts, model: null };
}

const cardWriters = {
  seat: (parts, card) => setText(parts.seat, card.seat),
  name: (parts, card, element) => {
    setText(parts.name, card.name);
    element.title = card.name;
  },
  initials: (parts, card) => setText(parts.placeholder, card.initials),
  avatarUrl: (parts, card) => setImage(parts.avatar, card.avatarUrl),
  fouls: (parts, card) => {
    const marks = foulMarks(card.fouls);
    parts.fouls.forEach((mark, i) => setClass(mark, "is-on", i < marks.filled));
    setText(parts.foulsExtra, marks.extra > 0 ? `+${marks.extra}` : "");
    setData(parts.foulsBox, "count", String(card.fouls));
  },
  alive: (parts, card, element) => setClass(element, "is-dead", !card.alive),
  speaking: () => {}, // shown through the row's speaking key (not at night)
  nominated: (parts, card, element) => setClass(element, "is-nominated", card.nominated),
  role: (parts, card, element) => {
    setText(parts.role, card.role);
    setClass(element, "has-role", card.role !== "");
  },
  key: () => {},
};

function renderRow(model) {
  const row = $(".row");
  setData(row, "density", model.density);
  setData(row, "count", String(model.cards.length));

  const keys = model.cards.map((card) => card.key);
  for (const [key, entry] of cardElements) {
    if (!keys.includes(key)) {
      entry.element.remove();
      cardElements.delete(key);
    }
  }
  for (const card of model.cards) {
    let entry = cardElements.get(card.key);
    if (!entry) {
      entry = newCard(card.key);
      cardElements.set(card.key, entry);
    }
    for (const field of changedFields(entry.model, card)) {
      cardWriters[field](entry.parts, card, entry.element);
    }
    entry.model = card;
    const speaking = card.key === model.speakingKey;
    setClass(entry.element, "is-speaking", speaking);
    setText(entry.parts.timer, speaking ? model.countdown.text : "");
    setData(entry.element, "tone", speaking ? model.countdown.tone : "none");
  }
  const current = Array.from(row.children, (element) => element.dataset.key);
  if (!sameOrder(current, keys)) {
    for (const key of keys) {
      row.appendChild(cardElements.get(key).element); // moves existing cards into order
    }
  }

  setText($(".bar__title"), model.design.title);
  setClass($(".bar"), "has-title", model.design.title !== "");
  const logo = $(".bar__logo");
  setImage(logo, model.design.logoUrl);
  setText($(".bar__phase-text"), model.phaseLabel);
  setClass($(".bar__phase"), "is-empty", model.phaseLabel === "");
}

// ---- the single speaker

function renderSingle(model) {
  setText($(".plate__name"), model.speaker);
  setText($(".plate__timer"), model.countdown.text);
  setData($(".plate"), "tone", model.countdown.tone);
  setClass($(".plate"), "is-running", model.countdown.running);
}

// ---- rendering and the live data

function render() {
  const model = overlayModel(state, Date.now(), fetchStale);
  renderPage(model);
  if (layout === "row") {
    renderRow(model);
  } else {
    renderSingle(model);
  }
  shown = model;
  scheduleTick();
}

// Between answers a running countdown ticks locally, once per shown second.
function scheduleTick() {
  clearTimeout(tickTimer);
  tickTimer = null;
  const delay = nextTickIn(state, Date.now());
  if (delay !== null) {
    tickTimer = setTimeout(render, delay + 5);
  }
}

async function poll() {
  const controller = new AbortController();
  const timeout = setTimeout(() => controller.abort(), FETCH_TIMEOUT_MS);
  try {
    const response = await fetch(STATE_URL, { cache: "no-store", signal: controller.signal });
    if (!response.ok) {
      throw new Error(`state answered ${response.status}`);
    }
    const text = await response.text();
    if (text !== stateText) {
      const parsed = JSON.parse(text);
      if (!isObject(parsed)) {
        throw new Error("state is not an object");
      }
      state = parsed;
      stateText = text;
      fetchStale = false;
      lastGoodAt = performance.now();
      render();
    } else {
      lastGoodAt = performance.now();
      if (fetchStale) {
        fetchStale = false;
        render();
      }
    }
  } catch {
    // Keep the last good state on screen; mark it out of date once answers have failed for a while.
    if (!fetchStale && performance.now() - lastGoodAt > FETCH_STALE_AFTER_MS) {
      fetchStale = true;
      render();
    }
  } finally {
    clearTimeout(timeout);
    setTimeout(poll, POLL_MS);
  }
}

$(".bar__logo")?.addEventListener("error", brokenImage);
poll();
