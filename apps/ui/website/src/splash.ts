// The splash page's driver: pulls the host's splash status once, then follows
// "splash-status". While starting, the line rotates through short sayings so a
// slow start does not look stuck; update phases show real status.
(() => {
  interface SplashStatus {
    phase: string;
    version?: unknown;
    downloaded?: unknown;
    total?: unknown;
  }
  interface GlobalApi {
    core?: { invoke(cmd: string, args?: unknown): Promise<unknown> };
    event?: { listen(event: string, handler: (e: { payload: unknown }) => void): Promise<unknown> };
  }

  const STARTING_LINES = [
    "Warming up your workspace…",
    "Waking up your boards…",
    "Finding where you left off…",
    "Dusting off your drafts…",
    "Watering the garden…",
    "Unfolding the leaves…",
    "Polishing the sparkle…",
    "Turning the lights on…",
    "Sharpening the pencils…",
    "Clearing the blank page…",
    "Rounding up your ideas…",
    "Making room for new ideas…",
    "Checking the radar…",
    "Stretching before the sprint…",
    "Brewing something good…",
    "Less scrolling, more making…",
    "Plugging in the connectors…",
    "Tidying the sidebar…",
  ];
  const SLOW_LINES = ["Still working on it…", "Hang tight, almost there…", "Taking a little longer than usual…"];
  const SLOW_AFTER_MS = 14000;
  const FIRST_SWAP_MS = 1400;
  const ROTATE_MS = 2200;
  const FADE_MS = 220;

  const api = (window as unknown as { __DESKTOP__?: GlobalApi }).__DESKTOP__;
  if (!api || !api.core || !api.event) return;
  const core = api.core;
  const events = api.event;

  const text = document.getElementById("status-text");
  const bar = document.getElementById("progress");
  const fill = document.getElementById("progress-fill");
  if (!text || !bar || !fill) return;

  const reducedMotion = window.matchMedia?.("(prefers-reduced-motion: reduce)").matches ?? false;
  const startedAt = Date.now();
  let rotating = false;
  let rotateTimer: number | undefined;
  let swapTimer: number | undefined;
  let startingDeck: string[] = [];
  let slowDeck: string[] = [];

  function shuffle(lines: string[]): string[] {
    const out = lines.slice();
    for (let i = out.length - 1; i > 0; i--) {
      const j = Math.floor(Math.random() * (i + 1));
      [out[i], out[j]] = [out[j], out[i]];
    }
    return out;
  }

  function nextLine(): string {
    if (Date.now() - startedAt > SLOW_AFTER_MS) {
      if (slowDeck.length === 0) slowDeck = shuffle(SLOW_LINES);
      return slowDeck.shift() as string;
    }
    if (startingDeck.length === 0) startingDeck = shuffle(STARTING_LINES);
    return startingDeck.shift() as string;
  }

  function swapTo(line: string): void {
    if (reducedMotion) {
      text!.textContent = line;
      return;
    }
    text!.classList.add("is-swapping");
    window.clearTimeout(swapTimer);
    swapTimer = window.setTimeout(() => {
      swapTimer = undefined;
      text!.textContent = line;
      text!.classList.remove("is-swapping");
    }, FADE_MS);
  }

  function schedule(delay: number): void {
    window.clearTimeout(rotateTimer);
    rotateTimer = window.setTimeout(() => {
      rotateTimer = undefined;
      if (!rotating) return;
      swapTo(nextLine());
      schedule(ROTATE_MS);
    }, delay);
  }

  function startRotation(): void {
    if (rotating) return;
    rotating = true;
    schedule(FIRST_SWAP_MS);
  }

  function stopRotation(): void {
    rotating = false;
    window.clearTimeout(rotateTimer);
    rotateTimer = undefined;
    window.clearTimeout(swapTimer);
    swapTimer = undefined;
    text!.classList.remove("is-swapping");
  }

  function size(bytes: number): string {
    return (bytes / 1048576).toFixed(1) + " MB";
  }

  function show(line: string): void {
    text!.textContent = line;
  }

  function render(status: unknown): void {
    if (!status || typeof (status as SplashStatus).phase !== "string") return;
    const s = status as SplashStatus;
    if (s.phase === "downloading") {
      stopRotation();
      const downloaded = typeof s.downloaded === "number" ? s.downloaded : 0;
      const total = typeof s.total === "number" && s.total > 0 ? s.total : undefined;
      if (total !== undefined) {
        const percent = Math.min(100, Math.max(0, Math.floor((downloaded / total) * 100 + 0.5)));
        show(`Downloading update… ${percent}% (${size(downloaded)} of ${size(total)})`);
        fill!.style.width = `${percent}%`;
        bar!.classList.remove("indeterminate");
      } else {
        show(`Downloading update… ${size(downloaded)}`);
        // The sliding fill's width comes from the page's style, which an
        // inline width left by a known total would override.
        fill!.style.removeProperty("width");
        bar!.classList.add("indeterminate");
      }
      bar!.hidden = false;
      return;
    }
    bar!.hidden = true;
    bar!.classList.remove("indeterminate");
    switch (s.phase) {
      case "installing":
        stopRotation();
        show("Installing update…");
        break;
      case "checking":
        stopRotation();
        show("Checking for updates…");
        break;
      case "finishing-update":
        stopRotation();
        show(typeof s.version === "string" && s.version !== "" ? `Finishing update to ${s.version}…` : "Finishing update…");
        break;
      default:
        startRotation();
    }
  }

  core.invoke("get_splash_status").then(render, () => startRotation());
  events.listen("splash-status", (e) => render(e.payload)).catch(() => undefined);
})();
