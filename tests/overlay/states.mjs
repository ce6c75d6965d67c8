// Public states for the overlay scenarios, written to public-state.json before the helper starts (the
// player-row layout keeps a stored state whose gameId is the night probe's), and a small image server for
// avatars and the logo (its address is the configuration's backendURL, so the page's policy allows it).
import { createServer } from "node:http";

export const PROBE_GAME = "synthetic-night-probe";

const NAMES = [
  "Ирина Соколова",
  "Лев",
  "Маргарита Белоусова-Воронцова",
  "Дмитрий",
  "Анна",
  "Константин Константинопольский",
  "Ольга Ким",
  "Тимур",
  "Светлана Ярославцева",
  "Гриша",
];

const ROLES = ["Мирный", "Мафия", "Мирный", "Шериф", "Дон", "Мирный", "Мирный", "Мафия", "Мирный", "Доктор"];

export function player(i, fields = {}) {
  return {
    seatNumber: i + 1,
    snapshotPlayerId: `player-${i + 1}`,
    displayName: NAMES[i % NAMES.length],
    avatarUrl: null,
    role: null,
    isAlive: true,
    fouls: 0,
    isSpeaking: false,
    isNominated: false,
    ...fields,
  };
}

function base(fields) {
  return {
    version: 7,
    gameId: PROBE_GAME,
    phase: "DayDiscussion",
    nightMode: "closed",
    synthetic: true,
    stale: false,
    rolesVisible: false,
    player: "",
    running: false,
    remainingMs: 0,
    anchorMs: Date.now(),
    ...fields,
  };
}

// A day in full swing: seat 4 speaks with 42 seconds left, seats 2 and 7 are nominated, fouls here and
// there (seat 9 beyond the four marks), seat 6 is out; avatars for most players, one that fails to load;
// the club's design. Roles are in the data but not visible.
export function daySpeaker(images) {
  const fouls = [1, 0, 2, 0, 3, 0, 1, 0, 5, 0];
  const players = Array.from({ length: 10 }, (_, i) =>
    player(i, {
      avatarUrl: i === 2 || i === 8 ? null : i === 5 ? `${images}/avatar/missing.svg` : `${images}/avatar/${i + 1}.svg`,
      role: ROLES[i],
      fouls: fouls[i],
      isSpeaking: i === 3,
      isNominated: i === 1 || i === 6,
      isAlive: i !== 5,
    }),
  );
  return base({
    version: 12,
    player: "4. Дмитрий",
    running: false,
    remainingMs: 42000,
    players,
    design: { accent: "#FFB547", cardBackground: "#16112a", title: "Corvidhall · Клубный вечер · Финал сезона" },
    logoUrl: `${images}/logo.svg`,
    presentationRevision: 3,
  });
}

export function rolesVisible(images) {
  return { ...daySpeaker(images), version: 13, rolesVisible: true };
}

export function closedNight(images) {
  const day = daySpeaker(images);
  return {
    ...day,
    version: 14,
    phase: "Night",
    nightMode: "closed",
    player: "Ожидание речи",
    players: day.players.map((p) => ({ ...p, isSpeaking: false, isNominated: false })),
  };
}

export function stale(images) {
  return { ...daySpeaker(images), version: 15, stale: true };
}

const LONG_NAMES = [
  "Александра Владимировна Кузнецова-Мирошниченко",
  "Bartholomew Fitzgerald-Worthington III",
  "Екатерина Великолепная Из Клуба Полуночников",
  "Maximilian Alexander von Habsburg-Lothringen",
  "Святослав Всеволодович Длинноименный",
  "Анастасия Константиновна Преображенская",
  "Christopher Jonathan Montgomery-Smythe",
  "Владислав Ростиславович Новосельцев-Задунайский",
  "Елизавета Петровна Неопознанная-Аватаркина",
  "Ярополк Мстиславович Белозерский",
];

// Ten players with long names and no avatars (placeholders), seat 1 speaking on a running timer.
export function longNames() {
  return base({
    version: 21,
    player: "1. " + LONG_NAMES[0],
    running: true,
    remainingMs: 58000,
    players: LONG_NAMES.map((name, i) =>
      player(i, { displayName: name, isSpeaking: i === 0, fouls: i % 3, isNominated: i === 4 }),
    ),
  });
}

// More seats than a row of ten: the cards narrow and all stay on screen.
export function crowded(count) {
  return base({
    version: 30 + count,
    players: Array.from({ length: count }, (_, i) => player(i, { isSpeaking: i === count - 1, fouls: i % 5 })),
    player: "",
    running: false,
    remainingMs: 15000,
  });
}

const PALETTE = ["#5b7cfa", "#f0776c", "#3fbf9f", "#c08bf5", "#f5b94a", "#4fb3e8", "#ef6fae", "#8bc34a", "#e0925a", "#7c8da6"];

function avatarSvg(n) {
  const colour = PALETTE[(n - 1) % PALETTE.length];
  return `<svg xmlns="http://www.w3.org/2000/svg" width="232" height="204" viewBox="0 0 232 204">
<defs><linearGradient id="g" x1="0" y1="0" x2="0" y2="1"><stop offset="0" stop-color="${colour}"/>
<stop offset="1" stop-color="#141824"/></linearGradient></defs>
<rect width="232" height="204" fill="url(#g)"/>
<circle cx="116" cy="84" r="42" fill="#f1e3d3"/>
<path d="M116 50c-30 0-46 18-44 40 8-14 24-22 44-22s36 8 44 22c2-22-14-40-44-40z" fill="#3a2a22"/>
<path d="M34 204c6-50 40-74 82-74s76 24 82 74z" fill="#f6f6f6" opacity="0.9"/>
</svg>`;
}

const LOGO = `<svg xmlns="http://www.w3.org/2000/svg" width="120" height="68" viewBox="0 0 120 68">
<circle cx="34" cy="34" r="30" fill="#16112a" stroke="#FFB547" stroke-width="4"/>
<path d="M18 40c8-14 22-20 36-14-6 0-10 4-12 8 6-2 12 0 14 4-10-2-22 0-38 2z" fill="#FFB547"/>
<text x="70" y="44" font-family="Liberation Sans, Arial" font-size="26" font-weight="700" fill="#fff">CH</text>
</svg>`;

// Serves /avatar/<n>.svg and /logo.svg on 127.0.0.1; anything else is 404.
export async function startImageServer() {
  const server = createServer((request, response) => {
    const avatar = /^\/avatar\/(\d+)\.svg$/.exec(request.url);
    const body = avatar ? avatarSvg(Number(avatar[1])) : request.url === "/logo.svg" ? LOGO : null;
    if (!body) {
      response.writeHead(404).end();
      return;
    }
    response.writeHead(200, { "Content-Type": "image/svg+xml", "Cache-Control": "no-store" }).end(body);
  });
  await new Promise((resolve) => server.listen(0, "127.0.0.1", resolve));
  return { server, origin: `http://127.0.0.1:${server.address().port}` };
}
