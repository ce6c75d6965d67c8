// The overlay's pure model: countdown arithmetic, the design and image rules, card view models and what the
// page compares to render only changes.
import assert from "node:assert/strict";
import { test } from "node:test";

import * as model from "../../data/player-row/card-model.mjs";

const NOW = 1_700_000_000_000;

test("remaining time counts down only while the timer runs", () => {
  const cases = [
    [{ running: true, remainingMs: 60000, anchorMs: NOW - 1500 }, 58500],
    [{ running: true, remainingMs: 1000, anchorMs: NOW - 5000 }, 0],
    [{ running: true, remainingMs: 30000, anchorMs: NOW + 2000 }, 30000], // anchor ahead of this clock
    [{ running: true, remainingMs: 30000 }, 30000],
    [{ running: false, remainingMs: 42000, anchorMs: NOW - 10000 }, 42000],
    [{ running: "true", remainingMs: 42000, anchorMs: NOW - 10000 }, 42000],
    [{ running: false, remainingMs: -5 }, 0],
    [{ running: true }, null],
    [{ remainingMs: "60000" }, null],
    [{ remainingMs: Infinity }, null],
    [null, null],
  ];
  for (const [state, expected] of cases) {
    assert.equal(model.remainingAt(state, NOW), expected, JSON.stringify(state));
  }
});

test("countdown text, tone and the next local tick", () => {
  const texts = [
    [0, "0:00"],
    [1, "0:01"],
    [999, "0:01"],
    [1000, "0:01"],
    [1001, "0:02"],
    [59001, "1:00"],
    [60000, "1:00"],
    [61000, "1:01"],
    [600000, "10:00"],
    [-3000, "0:00"],
    [null, ""],
  ];
  for (const [ms, text] of texts) {
    assert.equal(model.formatCountdown(ms), text, String(ms));
  }
  const tones = [
    [null, "none"],
    [0, "over"],
    [1, "warning"],
    [10000, "warning"],
    [10001, "normal"],
  ];
  for (const [ms, tone] of tones) {
    assert.equal(model.countdownTone(ms), tone, String(ms));
  }
  const ticks = [
    [{ running: true, remainingMs: 5400, anchorMs: NOW }, 400],
    [{ running: true, remainingMs: 5000, anchorMs: NOW }, 1000],
    [{ running: true, remainingMs: 5000, anchorMs: NOW - 5000 }, null],
    [{ running: false, remainingMs: 5400, anchorMs: NOW }, null],
    [{}, null],
  ];
  for (const [state, delay] of ticks) {
    assert.equal(model.nextTickIn(state, NOW), delay, JSON.stringify(state));
  }
});

test("design: colours as a full match, title cut by characters, logo only as an http(s) address", () => {
  const colours = [
    ["#A1B2C3", "#A1B2C3"],
    ["#a1b2c3", "#a1b2c3"],
    ["#12345", "fb"],
    ["#1234567", "fb"],
    ["#80edc3\n", "fb"],
    ["red", "fb"],
    ["#80edc3; background: url(x)", "fb"],
    [123456, "fb"],
    [null, "fb"],
  ];
  for (const [value, expected] of colours) {
    assert.equal(model.colourOr(value, "fb"), expected, JSON.stringify(value));
  }

  const emoji = "😀".repeat(130);
  const design = model.designOf({ design: { title: emoji, accent: "#FFAA00" }, logoUrl: "https://cdn.example/l.png" });
  assert.equal(Array.from(design.title).length, 120);
  assert.equal(design.title, "😀".repeat(120));
  assert.deepEqual(
    { ...design, title: undefined },
    { accent: "#FFAA00", cardBackground: "#101b2b", title: undefined, logoUrl: "https://cdn.example/l.png" },
  );
  assert.deepEqual(model.designOf(null), {
    accent: "#80edc3",
    cardBackground: "#101b2b",
    title: "",
    logoUrl: null,
  });

  const images = [
    ["https://cdn.example/a.png", "https://cdn.example/a.png"],
    ["http://127.0.0.1:8080/a.png", "http://127.0.0.1:8080/a.png"],
    ["data:image/png;base64,AAAA", null],
    ["javascript:alert(1)", null],
    ["/relative.png", null],
    ["https:\\\\evil.example\\a.png", null],
    [" https://cdn.example/a.png", null],
    ["", null],
    [42, null],
  ];
  for (const [value, expected] of images) {
    assert.equal(model.imageUrl(value), expected, JSON.stringify(value));
  }
});

test("cards: what each player's card shows", () => {
  const player = {
    seatNumber: 4,
    snapshotPlayerId: "p4",
    displayName: "  Дмитрий Ким  ",
    avatarUrl: "https://cdn.example/4.png",
    role: "Шериф",
    isAlive: true,
    fouls: 2,
    isSpeaking: true,
    isNominated: true,
  };
  assert.deepEqual(model.cardModel(player, 0, true), {
    key: "id:p4",
    seat: "4",
    name: "Дмитрий Ким",
    initials: "ДК",
    avatarUrl: "https://cdn.example/4.png",
    fouls: 2,
    alive: true,
    speaking: true,
    nominated: true,
    role: "Шериф",
  });

  const cases = [
    ["roles hidden", { ...player }, false, { role: "" }],
    ["roles shown only for true", { ...player }, "true", { role: "" }],
    ["dead", { ...player, isAlive: false }, true, { alive: false }],
    ["alive unless false", { ...player, isAlive: null }, true, { alive: true }],
    ["speaking only for true", { ...player, isSpeaking: 1 }, true, { speaking: false }],
    ["fouls not a number", { ...player, fouls: "3" }, true, { fouls: 0 }],
    ["fouls negative", { ...player, fouls: -2 }, true, { fouls: 0 }],
    ["fouls fractional", { ...player, fouls: 2.7 }, true, { fouls: 2 }],
    ["no name", { ...player, displayName: null }, true, { name: "", initials: "4" }],
    ["name as a number", { ...player, displayName: 77 }, true, { name: "77", initials: "7" }],
    ["role as an object", { ...player, role: { name: "x" } }, true, { role: "" }],
    ["role code civilian", { ...player, role: "civilian" }, true, { role: "Мирный" }],
    ["role code mafia in capitals", { ...player, role: "MAFIA" }, true, { role: "Мафия" }],
    ["role code sheriff", { ...player, role: " sheriff " }, true, { role: "Шериф" }],
    ["role code don", { ...player, role: "don" }, true, { role: "Дон" }],
    ["unknown role shown as sent", { ...player, role: "doctor" }, true, { role: "doctor" }],
    ["no prototype key as a role", { ...player, role: "constructor" }, true, { role: "constructor" }],
    ["avatar not http(s)", { ...player, avatarUrl: "data:image/png;base64,AA" }, true, { avatarUrl: null }],
    ["no id", { ...player, snapshotPlayerId: "" }, true, { key: "seat:4:0" }],
  ];
  for (const [name, input, rolesVisible, expected] of cases) {
    const card = model.cardModel(input, 0, rolesVisible);
    for (const [field, value] of Object.entries(expected)) {
      assert.equal(card[field], value, `${name}: ${field}`);
    }
  }

  // A repeated id still gives every player a card of its own.
  const keys = model.cardModels({ players: [player, player, { ...player, snapshotPlayerId: "p5" }] }).map((c) => c.key);
  assert.deepEqual(keys, ["id:p4", "id:p4#1", "id:p5"]);
  assert.deepEqual(model.cardModels({ players: "ten" }), []);
  // Placeholders that repeat in the row are told apart: two letters, then the seat.
  const named = (names) =>
    model
      .cardModels({ players: names.map((displayName, i) => ({ seatNumber: i + 1, displayName })) })
      .map((card) => card.initials);
  assert.deepEqual(named(["Ворон", "Сорока", "Галка", "Грач", "Сойка", "Свиристель"]), [
    "В",
    "С2",
    "Га",
    "Гр",
    "С5",
    "Св",
  ]);
  assert.deepEqual(named(["Анна Белова", "Антон Быков", "Вера"]), ["А1", "А2", "В"]);
  assert.deepEqual(named(["", "", "Ян"]), ["1", "2", "Я"], "no name: the seat, as before");
  assert.equal(model.cardModels({ rolesVisible: true, players: [player] })[0].role, "Шериф");
  assert.equal(model.cardModels({ rolesVisible: 1, players: [player] })[0].role, "");
});

test("foul marks and row density", () => {
  assert.deepEqual(model.foulMarks(0), { filled: 0, slots: 4, extra: 0 });
  assert.deepEqual(model.foulMarks(4), { filled: 4, slots: 4, extra: 0 });
  assert.deepEqual(model.foulMarks(6), { filled: 4, slots: 4, extra: 2 });
  const densities = [
    [0, "full"],
    [10, "full"],
    [11, "compact"],
    [14, "compact"],
    [15, "dense"],
  ];
  for (const [count, density] of densities) {
    assert.equal(model.density(count), density, String(count));
  }
});

test("the page model: speaker, night, staleness", () => {
  const players = [
    { seatNumber: 1, snapshotPlayerId: "a", displayName: "Анна", isSpeaking: false },
    { seatNumber: 2, snapshotPlayerId: "b", displayName: "Борис", isSpeaking: true },
  ];
  const day = { version: 9, phase: "DayDiscussion", players, running: true, remainingMs: 30000, anchorMs: NOW - 2000 };

  const shown = model.overlayModel(day, NOW);
  assert.equal(shown.version, "9");
  assert.equal(shown.speakingKey, "id:b");
  assert.equal(shown.speaker, "Борис");
  assert.deepEqual(shown.countdown, { text: "0:28", tone: "normal", running: true });
  assert.equal(shown.phaseLabel, "День");
  assert.equal(shown.stale, false);

  const cases = [
    ["night in capitals", { ...day, phase: "NIGHT" }, false, { night: true, speakingKey: null, phaseLabel: "Ночь" }],
    ["open night mode", { ...day, phase: "Night", nightMode: "open" }, false, { nightMode: "open" }],
    ["unknown night mode", { ...day, nightMode: "dusk" }, false, { nightMode: "closed" }],
    ["stale from the helper", { ...day, stale: true }, false, { stale: true }],
    ["stale only for true", { ...day, stale: "yes" }, false, { stale: false }],
    ["stale from failed fetches", day, true, { stale: true }],
    ["speaker from the single-speaker field", { ...day, player: "2. Борис Б." }, false, { speaker: "2. Борис Б." }],
    ["phase unknown", { ...day, phase: "unknown" }, false, { phaseLabel: "" }],
    ["the vote", { ...day, phase: "Voting" }, false, { phaseLabel: "Голосование" }],
    ["the game's end", { ...day, phase: "GameOver" }, false, { phaseLabel: "Игра окончена" }],
    ["another phase of the day", { ...day, phase: "LastWords" }, false, { phaseLabel: "День" }],
    ["connecting: stale with a spent timer", { ...day, stale: true, running: false, remainingMs: 0 }, false,
      { stale: true, speaker: "Борис" }],
    ["no state yet", null, false, { version: "", speakingKey: null, night: false, density: "full" }],
  ];
  for (const [name, state, fetchStale, expected] of cases) {
    const result = model.overlayModel(state, NOW, fetchStale);
    for (const [field, value] of Object.entries(expected)) {
      assert.equal(result[field], value, `${name}: ${field}`);
    }
  }
  const countdowns = [
    [{ stale: true, running: false, remainingMs: 0 }, ""],
    [{ stale: false, running: false, remainingMs: 0 }, "0:00"],
    [{ stale: true, running: false, remainingMs: 5000 }, "0:05"],
  ];
  for (const [fields, text] of countdowns) {
    assert.equal(model.overlayModel({ ...day, ...fields }, NOW).countdown.text, text, JSON.stringify(fields));
  }
});

test("change detection for cards and their order", () => {
  const card = model.cardModel({ seatNumber: 1, snapshotPlayerId: "a", displayName: "Анна", fouls: 1 }, 0, false);
  assert.deepEqual(model.changedFields(card, { ...card }), []);
  assert.deepEqual(model.changedFields(card, { ...card, fouls: 2, nominated: true }), ["fouls", "nominated"]);
  assert.deepEqual(model.changedFields(null, card), Object.keys(card));
  assert.equal(model.sameOrder(["a", "b"], ["a", "b"]), true);
  assert.equal(model.sameOrder(["a", "b"], ["b", "a"]), false);
  assert.equal(model.sameOrder(["a"], ["a", "b"]), false);
});
