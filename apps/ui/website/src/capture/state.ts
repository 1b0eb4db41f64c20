// What the parts of the capture window share: one state object and the few
// calls one part makes into another. The surface owns both and wires them.
import type { FloatingSession } from "../floating/session";
import type { Dictation } from "./dictation";
import type { DestinationEntry, Picker } from "./destinations";
import { parseLink, type ComposerMode, type HistoryEntry, type TextKind } from "./rules";
import type { CaptureApi, LinkPreview, MediaItem } from "./save";

export interface CaptureState {
  session: FloatingSession;
  api: CaptureApi;
  mode: ComposerMode;
  textKind: TextKind;
  text: string;
  linkText: string;
  linkNote: string;
  noteShown: boolean;
  preview: LinkPreview | null;
  previewLoading: boolean;
  media: MediaItem[];
  selectedTags: string[];
  createdBoards: DestinationEntry[];
  destination: string | null;
  error: string | null;
  // The engine's own text of a request that never reached the server ("Load
  // failed") says nothing to a person: it gets the explanation beside it.
  errorUnreachable: boolean;
  saving: boolean;
  draftNotice: boolean;
  history: HistoryEntry[];
  highlight: number;
  picker: Picker | null;
  dictation: Dictation | null;
  disposed: boolean;
}

// The calls between parts; each is filled by the part (or the surface) that owns it.
export interface CaptureHub {
  hasContent(): boolean;
  // Content appearing in any field ends browsing of the recent list.
  editedFrom(had: boolean): void;
  setError(m: string | null, unreachable?: boolean): void;
  draftLater(): void;
  boards(): DestinationEntry[];
  setMode(m: ComposerMode): void;
  toggleKind(): void;
  openDestinationPicker(): void;
  save(): Promise<void>;
  openTagPopover(button: HTMLElement): void;
  renderBottom(): void;
  renderRecent(): void;
  hide(): void;
}

export const linkUrl = (s: CaptureState) => parseLink(s.linkText);
