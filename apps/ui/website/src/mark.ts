// The product's mark on a 50 x 50 view box: two leaves on the left, one above
// the other, and a four-pointed sparkle on the right. The pages draw it as SVG;
// the icon build rasterises the same shapes. context/icon.cpp draws the 32 x 32
// window icon from these numbers too: change both together.

export type Point = readonly [number, number];

// A leaf is the lens where two discs of radius `r` overlap; `a` and `b` are its tips.
export interface Leaf {
  readonly a: Point;
  readonly b: Point;
  readonly r: number;
}

// The sparkle's edges are quadratic curves bent through its centre: the points
// with sqrt|dx| + sqrt|dy| <= sqrt(r).
export interface Sparkle {
  readonly c: Point;
  readonly r: number;
}

export const VIEW_BOX = 50;
export const LEAF_TOP: Leaf = { a: [4.5, 22.5], b: [20, 8.5], r: 14 };
export const LEAF_BOTTOM: Leaf = { a: [4.5, 27.5], b: [20, 41.5], r: 14 };
export const SPARKLE: Sparkle = { c: [33.5, 25], r: 12.5 };

function leafCentres(leaf: Leaf): [Point, Point] {
  const [ax, ay] = leaf.a;
  const [bx, by] = leaf.b;
  const mx = (ax + bx) / 2;
  const my = (ay + by) / 2;
  const half = Math.hypot(bx - ax, by - ay) / 2;
  const d = Math.sqrt(leaf.r * leaf.r - half * half);
  const nx = -(by - ay) / (2 * half);
  const ny = (bx - ax) / (2 * half);
  return [
    [mx + nx * d, my + ny * d],
    [mx - nx * d, my - ny * d],
  ];
}

function inLeaf(leaf: Leaf, x: number, y: number): boolean {
  const r2 = leaf.r * leaf.r;
  return leafCentres(leaf).every(([cx, cy]) => (x - cx) ** 2 + (y - cy) ** 2 <= r2);
}

function inSparkle(s: Sparkle, x: number, y: number): boolean {
  return Math.sqrt(Math.abs(x - s.c[0])) + Math.sqrt(Math.abs(y - s.c[1])) <= Math.sqrt(s.r);
}

// True when the view-box point lies on the mark.
export function onMark(x: number, y: number): boolean {
  return inLeaf(LEAF_TOP, x, y) || inLeaf(LEAF_BOTTOM, x, y) || inSparkle(SPARKLE, x, y);
}

const n = (v: number) => String(Math.round(v * 1000) / 1000);

function leafPath(leaf: Leaf): string {
  const [a, b] = [leaf.a, leaf.b];
  // Both arcs are the short ones, each bulging away from its own disc's centre.
  return `M${n(a[0])} ${n(a[1])}A${n(leaf.r)} ${n(leaf.r)} 0 0 1 ${n(b[0])} ${n(b[1])}` +
    `A${n(leaf.r)} ${n(leaf.r)} 0 0 1 ${n(a[0])} ${n(a[1])}Z`;
}

function sparklePath(s: Sparkle): string {
  const [cx, cy] = s.c;
  const r = s.r;
  return `M${n(cx)} ${n(cy - r)}Q${n(cx)} ${n(cy)} ${n(cx + r)} ${n(cy)}` +
    `Q${n(cx)} ${n(cy)} ${n(cx)} ${n(cy + r)}Q${n(cx)} ${n(cy)} ${n(cx - r)} ${n(cy)}` +
    `Q${n(cx)} ${n(cy)} ${n(cx)} ${n(cy - r)}Z`;
}

// The mark as an inline SVG element, white on whatever is behind it.
export function markSvg(sizePx: number, className = "mark"): string {
  return `<svg class="${className}" width="${sizePx}" height="${sizePx}" viewBox="0 0 ${VIEW_BOX} ${VIEW_BOX}" ` +
    `aria-hidden="true" focusable="false" fill="#ffffff">` +
    `<path class="leaf-top" d="${leafPath(LEAF_TOP)}"/>` +
    `<path class="leaf-bottom" d="${leafPath(LEAF_BOTTOM)}"/>` +
    `<path class="sparkle" d="${sparklePath(SPARKLE)}"/></svg>`;
}
