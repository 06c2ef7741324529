// A small PNG reader for the screenshot tests: 8-bit grey, RGB, palette,
// grey-alpha and RGBA images without interlacing (what Chromium, WebKit and
// ImageMagick write), and the measures the tests take of an image's areas.
import zlib from 'node:zlib';

const SIGNATURE = Buffer.from([0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a]);
const CHANNELS = { 0: 1, 2: 3, 3: 1, 4: 2, 6: 4 };

function paeth(a, b, c) {
  const p = a + b - c;
  const pa = Math.abs(p - a);
  const pb = Math.abs(p - b);
  const pc = Math.abs(p - c);
  if (pa <= pb && pa <= pc) return a;
  return pb <= pc ? b : c;
}

// Answers { width, height, rgba } with four bytes a pixel, rows top down.
export function decodePng(png) {
  if (!Buffer.isBuffer(png) || !png.subarray(0, 8).equals(SIGNATURE)) throw new Error('not a PNG');
  let header = null;
  let palette = null;
  const data = [];
  for (let at = 8; at + 8 <= png.length;) {
    const length = png.readUInt32BE(at);
    const type = png.toString('latin1', at + 4, at + 8);
    const body = png.subarray(at + 8, at + 8 + length);
    if (type === 'IHDR') {
      header = { width: body.readUInt32BE(0), height: body.readUInt32BE(4), depth: body[8], colour: body[9],
        interlace: body[12] };
    } else if (type === 'PLTE') {
      palette = body;
    } else if (type === 'IDAT') {
      data.push(body);
    } else if (type === 'IEND') {
      break;
    }
    at += 12 + length;
  }
  if (!header) throw new Error('PNG without a header');
  const { width, height, depth, colour, interlace } = header;
  const channels = CHANNELS[colour];
  if (depth !== 8 || !channels || interlace !== 0) {
    throw new Error(`unsupported PNG: depth ${depth}, colour type ${colour}, interlace ${interlace}`);
  }
  if (colour === 3 && !palette) throw new Error('palette PNG without a palette');
  const raw = zlib.inflateSync(Buffer.concat(data));
  const stride = width * channels;
  if (raw.length < height * (stride + 1)) throw new Error('PNG data too short');
  const rgba = Buffer.alloc(width * height * 4);
  let previous = Buffer.alloc(stride);
  for (let y = 0; y < height; y += 1) {
    const filter = raw[y * (stride + 1)];
    const line = Buffer.from(raw.subarray(y * (stride + 1) + 1, (y + 1) * (stride + 1)));
    for (let i = 0; i < stride; i += 1) {
      const left = i >= channels ? line[i - channels] : 0;
      const up = previous[i];
      const upLeft = i >= channels ? previous[i - channels] : 0;
      if (filter === 1) line[i] = (line[i] + left) & 0xff;
      else if (filter === 2) line[i] = (line[i] + up) & 0xff;
      else if (filter === 3) line[i] = (line[i] + ((left + up) >> 1)) & 0xff;
      else if (filter === 4) line[i] = (line[i] + paeth(left, up, upLeft)) & 0xff;
      else if (filter !== 0) throw new Error(`unknown PNG filter ${filter}`);
    }
    for (let x = 0; x < width; x += 1) {
      const out = (y * width + x) * 4;
      const px = line.subarray(x * channels, (x + 1) * channels);
      if (colour === 0 || colour === 4) rgba.set([px[0], px[0], px[0], colour === 4 ? px[1] : 255], out);
      else if (colour === 2) rgba.set([px[0], px[1], px[2], 255], out);
      else if (colour === 6) rgba.set(px, out);
      else rgba.set([palette[px[0] * 3], palette[px[0] * 3 + 1], palette[px[0] * 3 + 2], 255], out);
    }
    previous = line;
  }
  return { width, height, rgba };
}

// "rgb(45, 156, 240)" or [45, 156, 240] as [r, g, b].
export function rgb(colour) {
  if (Array.isArray(colour)) return colour;
  const match = /^rgba?\((\d+), (\d+), (\d+)/.exec(colour);
  if (!match) throw new Error(`not a colour: ${colour}`);
  return match.slice(1, 4).map(Number);
}

// The pixels of a box ({ x, y, width, height }, in pixels, clipped to the
// image) as a list of [r, g, b].
function pixels(image, box) {
  const left = Math.max(0, Math.round(box.x));
  const top = Math.max(0, Math.round(box.y));
  const right = Math.min(image.width, Math.round(box.x + box.width));
  const bottom = Math.min(image.height, Math.round(box.y + box.height));
  const found = [];
  for (let y = top; y < bottom; y += 1) {
    for (let x = left; x < right; x += 1) {
      const at = (y * image.width + x) * 4;
      found.push([image.rgba[at], image.rgba[at + 1], image.rgba[at + 2]]);
    }
  }
  return found;
}

const near = (a, b, tolerance) => Math.abs(a[0] - b[0]) <= tolerance && Math.abs(a[1] - b[1]) <= tolerance
  && Math.abs(a[2] - b[2]) <= tolerance;

const whole = (image) => ({ x: 0, y: 0, width: image.width, height: image.height });

// The share (0 to 1) of a box's pixels within `tolerance` of a colour on
// each channel; 0 for an empty box.
export function shareOf(image, box, colour, tolerance = 4) {
  const area = pixels(image, box);
  const want = rgb(colour);
  return area.length ? area.filter((px) => near(px, want, tolerance)).length / area.length : 0;
}

// The number of a box's pixels within `tolerance` of a colour.
export function countOf(image, box, colour, tolerance = 4) {
  const want = rgb(colour);
  return pixels(image, box).filter((px) => near(px, want, tolerance)).length;
}

// The mean brightness of a box (0 black, 1 white), and the share of its
// pixels brighter than `light` (text on the dark theme).
export function brightness(image, box = whole(image), light = 0.6) {
  const area = pixels(image, box);
  const level = (px) => (0.2126 * px[0] + 0.7152 * px[1] + 0.0722 * px[2]) / 255;
  const levels = area.map(level);
  return {
    mean: levels.reduce((sum, value) => sum + value, 0) / Math.max(levels.length, 1),
    light: levels.filter((value) => value > light).length / Math.max(levels.length, 1),
  };
}

// The number of distinct colours of the image: a blank or flat image has
// one or a few, a drawn window hundreds.
export function colourCount(image) {
  const seen = new Set();
  for (let at = 0; at < image.rgba.length; at += 4) {
    seen.add((image.rgba[at] << 16) | (image.rgba[at + 1] << 8) | image.rgba[at + 2]);
  }
  return seen.size;
}
