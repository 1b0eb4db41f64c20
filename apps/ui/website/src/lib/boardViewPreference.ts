// The client's default view of a new board, kept in page storage beside the
// theme so that every window of the origin creates boards the same way.
export type BoardViewMode = "grid" | "freeform";

export const BOARD_VIEW_MODE_KEY = "website.defaultBoardViewMode";

export function defaultBoardViewMode(): BoardViewMode {
  try {
    return localStorage.getItem(BOARD_VIEW_MODE_KEY) === "freeform" ? "freeform" : "grid";
  } catch {
    return "grid";
  }
}
