// What a mark of the overlay looks like after a stream's encode: the page's picture is laid over a busy,
// moving, noisy camera-like picture, encoded as OBS streams by default (x264 "veryfast", constant 2500
// kbit/s, 720p30, a key frame every 2 s), and one frame between key frames is decoded back to pixels.
// Each mark is then measured on that frame: its ink against its ground (a contrast ratio of relative
// luminances, as WCAG defines it) and the ink's size in pixels.
import { spawnSync } from "node:child_process";
import { join } from "node:path";

export const WIDTH = 1280;
export const HEIGHT = 720;
export const FFMPEG = process.env.CH_FFMPEG || "ffmpeg";

function run(args) {
  const result = spawnSync(FFMPEG, ["-v", "error", "-nostdin", "-y", ...args], {
    maxBuffer: WIDTH * HEIGHT * 4,
  });
  if (result.status !== 0) {
    throw new Error(`ffmpeg ${args.join(" ")} failed: ${result.stderr?.toString() ?? result.error}`);
  }
  return result.stdout;
}

// `overlay` (a transparent 1280x720 PNG) over the moving picture, encoded to `dir`/stream.mp4; returns
// the frame at `atSeconds` as packed RGB bytes.
export function encodeAndDecode(overlay, dir, { kbps = 2500, atSeconds = 1.7 } = {}) {
  const stream = join(dir, "stream.mp4");
  run([
    "-f", "lavfi", "-i", `testsrc2=size=${WIDTH}x${HEIGHT}:rate=30,noise=alls=24:allf=t+u`,
    "-loop", "1", "-framerate", "30", "-i", overlay,
    "-filter_complex", "[0:v][1:v]overlay=format=auto,format=yuv420p",
    "-t", "3", "-c:v", "libx264", "-preset", "veryfast",
    "-b:v", `${kbps}k`, "-minrate", `${kbps}k`, "-maxrate", `${kbps}k`, "-bufsize", `${kbps}k`,
    "-x264-params", "nal-hrd=cbr", "-g", "60", stream,
  ]);
  return rawFrame(["-ss", String(atSeconds), "-i", stream]);
}

// A 1280x720 picture file (a screenshot) as packed RGB bytes.
export function decodePicture(file) {
  return rawFrame(["-i", file]);
}

function rawFrame(input) {
  const frame = run([...input, "-frames:v", "1", "-f", "rawvideo", "-pix_fmt", "rgb24", "pipe:1"]);
  if (frame.length !== WIDTH * HEIGHT * 3) {
    throw new Error(`decoded frame has ${frame.length} bytes`);
  }
  return frame;
}

// The share of the pixels in `rect` within `tolerance` (per channel) of the colour "#rrggbb".
export function colourShare(frame, rect, colour, tolerance = 24) {
  const want = [1, 3, 5].map((i) => parseInt(colour.slice(i, i + 2), 16));
  let total = 0;
  let near = 0;
  for (let y = Math.max(0, Math.ceil(rect.top)); y < Math.min(HEIGHT, Math.floor(rect.bottom)); ++y) {
    for (let x = Math.max(0, Math.ceil(rect.left)); x < Math.min(WIDTH, Math.floor(rect.right)); ++x) {
      const at = (y * WIDTH + x) * 3;
      total += 1;
      if (want.every((value, c) => Math.abs(frame[at + c] - value) <= tolerance)) {
        near += 1;
      }
    }
  }
  return total === 0 ? 0 : near / total;
}

function channel(value) {
  const c = value / 255;
  return c <= 0.04045 ? c / 12.92 : ((c + 0.055) / 1.055) ** 2.4;
}

const LINEAR = Array.from({ length: 256 }, (_, v) => channel(v));

export function luminance(r, g, b) {
  return 0.2126 * LINEAR[r] + 0.7152 * LINEAR[g] + 0.0722 * LINEAR[b];
}

export function contrastRatio(a, b) {
  return (Math.max(a, b) + 0.05) / (Math.min(a, b) + 0.05);
}

// Otsu's split of values in [0, 1]: the threshold that best separates them into two classes.
export function otsuThreshold(values) {
  const bins = new Array(256).fill(0);
  for (const v of values) {
    bins[Math.min(255, Math.floor(v * 256))] += 1;
  }
  const total = values.length;
  let sum = 0;
  bins.forEach((count, i) => {
    sum += i * count;
  });
  let below = 0;
  let sumBelow = 0;
  let best = 0;
  let threshold = 0;
  for (let i = 0; i < 256; ++i) {
    below += bins[i];
    if (below === 0 || below === total) {
      continue;
    }
    sumBelow += i * bins[i];
    const meanBelow = sumBelow / below;
    const meanAbove = (sum - sumBelow) / (total - below);
    const between = below * (total - below) * (meanBelow - meanAbove) ** 2;
    if (between > best) {
      best = between;
      threshold = i;
    }
  }
  return (threshold + 1) / 256;
}

function median(values) {
  const sorted = [...values].sort((a, b) => a - b);
  return sorted.length === 0 ? 0 : sorted[Math.floor(sorted.length / 2)];
}

// Measures one mark: the pixels of `rect` (page pixels) widened by `pad` on each side are split in two
// by luminance; the smaller class is the ink (a dot within its ring of ground, the letters within their
// plate), the larger the ground. Returns the contrast ratio of the two classes' medians, the ink's pixel
// count, the height and width of the ink's bounding box, and the diameter of a disc of the ink's area.
export function measureMark(frame, rect, pad = 3) {
  const left = Math.max(0, Math.floor(rect.left - pad));
  const top = Math.max(0, Math.floor(rect.top - pad));
  const right = Math.min(WIDTH, Math.ceil(rect.right + pad));
  const bottom = Math.min(HEIGHT, Math.ceil(rect.bottom + pad));
  const pixels = [];
  for (let y = top; y < bottom; ++y) {
    for (let x = left; x < right; ++x) {
      const at = (y * WIDTH + x) * 3;
      pixels.push({ x, y, l: luminance(frame[at], frame[at + 1], frame[at + 2]) });
    }
  }
  const threshold = otsuThreshold(pixels.map((p) => p.l));
  const high = pixels.filter((p) => p.l >= threshold);
  const low = pixels.filter((p) => p.l < threshold);
  const ink = high.length <= low.length ? high : low;
  const ground = ink === high ? low : high;
  const xs = ink.map((p) => p.x);
  const ys = ink.map((p) => p.y);
  return {
    contrast: contrastRatio(median(ink.map((p) => p.l)), median(ground.map((p) => p.l))),
    inkPixels: ink.length,
    inkHeight: ink.length ? Math.max(...ys) - Math.min(...ys) + 1 : 0,
    inkWidth: ink.length ? Math.max(...xs) - Math.min(...xs) + 1 : 0,
    discDiameter: 2 * Math.sqrt(ink.length / Math.PI),
  };
}
