// The colours of board cards, a dark and a light variant of each.
export const CARD_PALETTE = [
  { dark: "#3b3a2c", light: "#fff4bf" },
  { dark: "#2c3a33", light: "#d9f5e4" },
  { dark: "#2d3446", light: "#dce7ff" },
  { dark: "#402d3a", light: "#fbe0ee" },
] as const;

export const firstCardColor = (dark: boolean) => (dark ? CARD_PALETTE[0].dark : CARD_PALETTE[0].light);
