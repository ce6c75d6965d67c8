// The overlay's model: the public state served at "state" turned into what the page shows. Pure functions
// of plain data (no DOM, no clock of its own): the page passes the time in.

export const DEFAULT_ACCENT = "#80edc3";
export const DEFAULT_CARD_BACKGROUND = "#101b2b";
export const MAX_TITLE_CHARACTERS = 120;
export const MAX_FOUL_MARKS = 4;
export const WARNING_MS = 10000;
// After this long without a good answer the page shows its data as out of date.
export const FETCH_STALE_AFTER_MS = 3000;

const COLOUR = /^#[0-9a-fA-F]{6}$/;

export function isObject(value) {
  return value !== null && typeof value === "object" && !Array.isArray(value);
}

function finiteNumber(value) {
  return typeof value === "number" && Number.isFinite(value) ? value : null;
}

// A value shown as text: texts as they are, finite numbers in decimal, anything else empty.
export function asText(value) {
  if (typeof value === "string") {
    return value;
  }
  if (typeof value === "number" && Number.isFinite(value)) {
    return String(value);
  }
  return "";
}

export function colourOr(value, fallback) {
  return typeof value === "string" && COLOUR.test(value) ? value : fallback;
}

// The first `count` characters (code points, not UTF-16 units).
export function firstCharacters(text, count) {
  const characters = Array.from(text);
  return characters.length > count ? characters.slice(0, count).join("") : text;
}

// Only absolute http(s) addresses reach an <img>; the helper has filtered them against the backend already.
export function imageUrl(value) {
  if (typeof value !== "string" || value.length === 0 || /[\s\\]/.test(value)) {
    return null;
  }
  try {
    const url = new URL(value);
    return url.protocol === "https:" || url.protocol === "http:" ? url.href : null;
  } catch {
    return null;
  }
}

export function isNight(phase) {
  return typeof phase === "string" && phase.toLowerCase() === "night";
}

// The phase as the audience reads it: night, the vote, the game's end, day for any other phase of the game,
// or nothing while no game is known.
export function phaseLabel(phase) {
  if (isNight(phase)) {
    return "Ночь";
  }
  if (typeof phase !== "string" || phase === "" || phase.toLowerCase() === "unknown") {
    return "";
  }
  const code = phase.toLowerCase().replace(/[^a-z]/g, "");
  if (code.startsWith("vot")) {
    return "Голосование";
  }
  if (code === "gameover") {
    return "Игра окончена";
  }
  return "День";
}

// The backend's role codes as the audience reads them; a role it sends as text of its own is shown as sent.
const ROLE_LABELS = { civilian: "Мирный", mafia: "Мафия", sheriff: "Шериф", don: "Дон" };

export function roleLabel(role) {
  const text = asText(role).trim();
  return Object.hasOwn(ROLE_LABELS, text.toLowerCase()) ? ROLE_LABELS[text.toLowerCase()] : text;
}

// Milliseconds left at `nowMs`: a running timer counts down from remainingMs taken at anchorMs, a stopped
// one shows remainingMs. Null when the state carries no timer.
export function remainingAt(state, nowMs) {
  if (!isObject(state)) {
    return null;
  }
  const remaining = finiteNumber(state.remainingMs);
  if (remaining === null) {
    return null;
  }
  if (state.running !== true) {
    return Math.max(0, remaining);
  }
  const anchor = finiteNumber(state.anchorMs);
  const elapsed = anchor === null ? 0 : Math.max(0, nowMs - anchor);
  return Math.max(0, remaining - elapsed);
}

// "m:ss", whole seconds rounded up, so that the display reaches 0:00 exactly when the time is over.
export function formatCountdown(ms) {
  if (ms === null || ms === undefined) {
    return "";
  }
  const seconds = Math.ceil(Math.max(0, ms) / 1000);
  const minutes = Math.floor(seconds / 60);
  return `${minutes}:${String(seconds % 60).padStart(2, "0")}`;
}

// "over" at zero, "warning" in the last ten seconds, "normal" before.
export function countdownTone(ms) {
  if (ms === null) {
    return "none";
  }
  if (ms <= 0) {
    return "over";
  }
  return ms <= WARNING_MS ? "warning" : "normal";
}

// Milliseconds until the shown countdown changes next, or null when it will not change by itself.
export function nextTickIn(state, nowMs) {
  const ms = remainingAt(state, nowMs);
  if (ms === null || ms <= 0 || state.running !== true) {
    return null;
  }
  const intoSecond = ms % 1000;
  return intoSecond === 0 ? 1000 : intoSecond;
}

// Up to two letters for an avatar placeholder: the first letters of the first two words.
export function initials(name) {
  const words = asText(name).trim().split(/\s+/).filter((word) => word.length > 0);
  const letters = words.slice(0, 2).map((word) => Array.from(word)[0].toUpperCase());
  return letters.join("");
}

export function designOf(state) {
  const design = isObject(state) && isObject(state.design) ? state.design : {};
  return {
    accent: colourOr(design.accent, DEFAULT_ACCENT),
    cardBackground: colourOr(design.cardBackground, DEFAULT_CARD_BACKGROUND),
    title: firstCharacters(asText(design.title), MAX_TITLE_CHARACTERS),
    logoUrl: imageUrl(isObject(state) ? state.logoUrl : null),
  };
}

// One card's view model; every field is a plain value, so two cards compare field by field.
export function cardModel(player, index, rolesVisible) {
  const p = isObject(player) ? player : {};
  const seat = finiteNumber(p.seatNumber);
  const fouls = finiteNumber(p.fouls);
  const id = asText(p.snapshotPlayerId);
  const name = asText(p.displayName).trim();
  const role = rolesVisible === true ? roleLabel(p.role) : "";
  return {
    key: id !== "" ? `id:${id}` : `seat:${seat ?? ""}:${index}`,
    seat: seat === null ? "" : String(seat),
    name,
    initials: initials(name) || (seat === null ? "?" : String(seat)),
    avatarUrl: imageUrl(p.avatarUrl),
    fouls: fouls === null ? 0 : Math.max(0, Math.trunc(fouls)),
    alive: p.isAlive !== false,
    speaking: p.isSpeaking === true,
    nominated: p.isNominated === true,
    role,
  };
}

// The initials that more than one card of the row shows.
function repeatedInitials(cards) {
  const counts = new Map();
  cards.forEach((card) => counts.set(card.initials, (counts.get(card.initials) ?? 0) + 1));
  return new Set([...counts].filter(([, count]) => count > 1).map(([initials]) => initials));
}

// Placeholders that tell the cards apart: an initial that repeats in the row becomes the name's first two
// letters ("Га", "Гр"), and where those repeat too, the initial and the seat ("С2", "С5").
function distinctInitials(cards) {
  const twoLetters = (card) => {
    const letters = Array.from(card.name);
    return card.name.includes(" ") || letters.length < 2
      ? card.initials
      : letters[0].toUpperCase() + letters[1].toLowerCase();
  };
  let repeated = repeatedInitials(cards);
  const longer = cards.map((card) => (repeated.has(card.initials) ? { ...card, initials: twoLetters(card) } : card));
  repeated = repeatedInitials(longer);
  return longer.map((card) =>
    repeated.has(card.initials) && card.seat !== "" && card.name !== ""
      ? { ...card, initials: Array.from(card.initials)[0] + card.seat }
      : card,
  );
}

// Which players' cards the row shows; keys made unique so that a repeated id cannot hide a card.
export function cardModels(state) {
  const players = isObject(state) && Array.isArray(state.players) ? state.players : [];
  const rolesVisible = isObject(state) && state.rolesVisible === true;
  const seen = new Map();
  const cards = players.map((player, index) => {
    const card = cardModel(player, index, rolesVisible);
    const count = seen.get(card.key) ?? 0;
    seen.set(card.key, count + 1);
    return count === 0 ? card : { ...card, key: `${card.key}#${count}` };
  });
  return distinctInitials(cards);
}

// Foul marks for one card: `filled` of `slots`, "+N" beyond the slots.
export function foulMarks(fouls) {
  const filled = Math.min(fouls, MAX_FOUL_MARKS);
  return { filled, slots: MAX_FOUL_MARKS, extra: fouls > MAX_FOUL_MARKS ? fouls - MAX_FOUL_MARKS : 0 };
}

// Cards narrow in steps as the row fills: up to ten at full size, then compact, then dense.
export function density(count) {
  if (count <= 10) {
    return "full";
  }
  return count <= 14 ? "compact" : "dense";
}

// The speaker named by the single-speaker fields ("player"), shown as it is.
export function speakerName(state) {
  return isObject(state) ? asText(state.player).trim() : "";
}

// Everything the page shows, for a state and a time. `fetchStale` is the page's own judgement that its data
// is out of date (answers failing for a while).
export function overlayModel(state, nowMs, fetchStale = false) {
  const s = isObject(state) ? state : {};
  const cards = cardModels(s);
  const night = isNight(s.phase);
  // An out-of-date state with a spent, stopped timer (the helper's "connecting" state) shows no countdown.
  const spent = s.stale === true && s.running !== true && remainingAt(s, nowMs) === 0;
  const remaining = spent ? null : remainingAt(s, nowMs);
  const speakingIndex = cards.findIndex((card) => card.speaking);
  return {
    version: asText(s.version),
    stale: s.stale === true || fetchStale,
    night,
    phaseLabel: phaseLabel(s.phase),
    nightMode: s.nightMode === "open" ? "open" : "closed",
    design: designOf(s),
    cards,
    density: density(cards.length),
    speakingKey: !night && speakingIndex >= 0 ? cards[speakingIndex].key : null,
    speaker: speakerName(s) || (speakingIndex >= 0 ? cards[speakingIndex].name : ""),
    countdown: {
      text: formatCountdown(remaining),
      tone: countdownTone(remaining),
      running: s.running === true && remaining !== null && remaining > 0,
    },
  };
}

// The names of the card fields that differ between two view models of the same card.
export function changedFields(previous, next) {
  if (!previous) {
    return Object.keys(next);
  }
  return Object.keys(next).filter((field) => previous[field] !== next[field]);
}

// True when the two lists hold the same keys in the same order.
export function sameOrder(previousKeys, nextKeys) {
  return previousKeys.length === nextKeys.length && previousKeys.every((key, i) => key === nextKeys[i]);
}
