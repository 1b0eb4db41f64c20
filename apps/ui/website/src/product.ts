import { markSvg } from "./mark";

export const PRODUCT_NAME = "Ivlo";

// The product's mark and name, in `root`; the page's scripts have run once it shows.
export function showProduct(root: HTMLElement, wrap?: string): void {
  const product = `<div class="product">${markSvg(40)}<span class="name">${PRODUCT_NAME}</span></div>`;
  root.innerHTML = wrap ? `<div class="${wrap}">${product}</div>` : product;
  document.documentElement.dataset.ready = "true";
}
