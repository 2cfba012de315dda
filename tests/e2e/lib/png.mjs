// Small PNG images with known pixels, and their pixels read back through ImageMagick.
import { createHash, randomBytes } from 'node:crypto';
import { deflateSync } from 'node:zlib';
import { run } from './procs.mjs';

const CRC = new Uint32Array(256).map((_, n) => {
  let c = n;
  for (let k = 0; k < 8; k++) c = c & 1 ? 0xedb88320 ^ (c >>> 1) : c >>> 1;
  return c >>> 0;
});

function crc32(buf) {
  let c = 0xffffffff;
  for (const b of buf) c = CRC[(c ^ b) & 255] ^ (c >>> 8);
  return (c ^ 0xffffffff) >>> 0;
}

function chunk(type, data) {
  const head = Buffer.alloc(8);
  head.writeUInt32BE(data.length, 0);
  head.write(type, 4, 'latin1');
  const crc = Buffer.alloc(4);
  crc.writeUInt32BE(crc32(Buffer.concat([head.subarray(4), data])), 0);
  return Buffer.concat([head, data, crc]);
}

// Rows of RGB bytes, each after its filter byte, as a PNG.
function encode(width, height, raw) {
  const ihdr = Buffer.alloc(13);
  ihdr.writeUInt32BE(width, 0);
  ihdr.writeUInt32BE(height, 4);
  ihdr.set([8, 2, 0, 0, 0], 8);
  return Buffer.concat([
    Buffer.from([0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a]),
    chunk('IHDR', ihdr),
    chunk('IDAT', deflateSync(raw)),
    chunk('IEND', Buffer.alloc(0)),
  ]);
}

// A PNG of random pixels, which deflate cannot shrink: its size is about width × height × 3.
// The agent sends images as RGBA, which makes such a picture about 1.16 times as large.
export function noisePng(width, height) {
  return noisePicture(width, height).png;
}

// As noisePng, with the SHA-256 (hex) of its RGB bytes, row after row.
export function noisePicture(width, height) {
  const raw = randomBytes((width * 3 + 1) * height);
  const hash = createHash('sha256');
  for (let y = 0; y < height; y++) {
    raw[y * (width * 3 + 1)] = 0;
    hash.update(raw.subarray(y * (width * 3 + 1) + 1, (y + 1) * (width * 3 + 1)));
  }
  return { png: encode(width, height, raw), rgbSha: hash.digest('hex'), width, height };
}

// An RGB picture of width × height whose pixel (x, y) is `colour(x, y)` ([r, g, b]).
export function makePng(width, height, colour) {
  const raw = Buffer.alloc((width * 3 + 1) * height);
  for (let y = 0; y < height; y++) {
    for (let x = 0; x < width; x++) {
      const [r, g, b] = colour(x, y);
      raw.set([r, g, b], y * (width * 3 + 1) + 1 + x * 3);
    }
  }
  const png = encode(width, height, raw);
  const rgb = Buffer.alloc(width * height * 3);
  for (let i = 0, y = 0; y < height; y++) rgb.set(raw.subarray(y * (width * 3 + 1) + 1, (y + 1) * (width * 3 + 1)), i + y * width * 3);
  return { png, rgb, width, height };
}

// Width, height and RGB bytes of any image ImageMagick reads.
export async function pixelsOf(bytes) {
  const size = (await run('identify', ['-format', '%w %h', '-'], { input: bytes })).trim().split(' ').map(Number);
  const rgb = await run('convert', ['-', '-alpha', 'off', '-depth', '8', 'rgb:-'], { input: bytes, binary: true });
  return { width: size[0], height: size[1], rgb };
}

// A picture that tells its corners and rows apart.
export const testPicture = (w, h) => makePng(w, h, (x, y) => [(x * 255) / (w - 1), (y * 255) / (h - 1), x < w / 2 ? 40 : 200].map(Math.round));
