// Writes the product's icons into the build: PNG files encoded here (no image
// tool in the build), an ICO file holding PNG images, and the SVG mark.
import { deflateSync } from "node:zlib";
import type { Plugin } from "vite";
import { markSvg, onMark, VIEW_BOX } from "../src/mark";

const BACKGROUND = [0x22, 0x22, 0x22] as const;
const SAMPLES = 4; // per axis, for smooth edges
const MARGIN = 0.1; // of the icon's side, around the mark's view box

// Straight RGBA, rows from the top, every pixel opaque: the mark in white on
// the dark grey square.
export function rasterise(size: number): Uint8Array {
  const out = new Uint8Array(size * size * 4);
  const scale = (1 - 2 * MARGIN) * size / VIEW_BOX;
  const origin = MARGIN * size;
  for (let py = 0; py < size; py++) {
    for (let px = 0; px < size; px++) {
      let hits = 0;
      for (let sy = 0; sy < SAMPLES; sy++) {
        for (let sx = 0; sx < SAMPLES; sx++) {
          const x = (px + (sx + 0.5) / SAMPLES - origin) / scale;
          const y = (py + (sy + 0.5) / SAMPLES - origin) / scale;
          if (onMark(x, y)) hits++;
        }
      }
      const cover = hits / (SAMPLES * SAMPLES);
      const i = (py * size + px) * 4;
      for (let c = 0; c < 3; c++) out[i + c] = Math.round(BACKGROUND[c] + (255 - BACKGROUND[c]) * cover);
      out[i + 3] = 255;
    }
  }
  return out;
}

const CRC_TABLE = (() => {
  const t = new Uint32Array(256);
  for (let n = 0; n < 256; n++) {
    let c = n;
    for (let k = 0; k < 8; k++) c = c & 1 ? 0xedb88320 ^ (c >>> 1) : c >>> 1;
    t[n] = c >>> 0;
  }
  return t;
})();

function crc32(bytes: Uint8Array): number {
  let c = 0xffffffff;
  for (const b of bytes) c = CRC_TABLE[(c ^ b) & 0xff] ^ (c >>> 8);
  return (c ^ 0xffffffff) >>> 0;
}

function chunk(type: string, data: Uint8Array): Buffer {
  const body = Buffer.concat([Buffer.from(type, "ascii"), data]);
  const head = Buffer.alloc(4);
  head.writeUInt32BE(data.length);
  const tail = Buffer.alloc(4);
  tail.writeUInt32BE(crc32(body));
  return Buffer.concat([head, body, tail]);
}

export function encodePng(size: number, rgba: Uint8Array): Buffer {
  const ihdr = Buffer.alloc(13);
  ihdr.writeUInt32BE(size, 0);
  ihdr.writeUInt32BE(size, 4);
  ihdr[8] = 8; // bits per channel
  ihdr[9] = 6; // RGBA
  const rows = Buffer.alloc(size * (size * 4 + 1));
  for (let y = 0; y < size; y++) {
    rows[y * (size * 4 + 1)] = 0; // no filter
    rows.set(rgba.subarray(y * size * 4, (y + 1) * size * 4), y * (size * 4 + 1) + 1);
  }
  return Buffer.concat([
    Buffer.from([0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a]),
    chunk("IHDR", ihdr),
    chunk("IDAT", deflateSync(rows, { level: 9 })),
    chunk("IEND", new Uint8Array()),
  ]);
}

// An ICO directory whose images are PNG streams.
export function encodeIco(images: { size: number; png: Buffer }[]): Buffer {
  const head = Buffer.alloc(6);
  head.writeUInt16LE(1, 2);
  head.writeUInt16LE(images.length, 4);
  const entries: Buffer[] = [];
  let offset = 6 + 16 * images.length;
  for (const { size, png } of images) {
    const e = Buffer.alloc(16);
    e[0] = size >= 256 ? 0 : size;
    e[1] = size >= 256 ? 0 : size;
    e.writeUInt16LE(1, 4); // planes
    e.writeUInt16LE(32, 6); // bits per pixel
    e.writeUInt32LE(png.length, 8);
    e.writeUInt32LE(offset, 12);
    offset += png.length;
    entries.push(e);
  }
  return Buffer.concat([head, ...entries, ...images.map((i) => i.png)]);
}

const png = (size: number) => encodePng(size, rasterise(size));

export function iconFiles(): Record<string, Uint8Array | string> {
  return {
    "favicon.ico": encodeIco([16, 32, 48].map((size) => ({ size, png: png(size) }))),
    "icon-192.png": png(192),
    "icon-512.png": png(512),
    "apple-touch-icon.png": png(180),
    "icons.svg": markSvg(50).replace("<svg ", '<svg xmlns="http://www.w3.org/2000/svg" ') + "\n",
  };
}

export function icons(): Plugin {
  return {
    name: "ivlo-icons",
    apply: "build",
    generateBundle() {
      for (const [fileName, source] of Object.entries(iconFiles())) {
        this.emitFile({ type: "asset", fileName, source });
      }
    },
  };
}
