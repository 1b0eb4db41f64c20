// Speech to text for the composer: record from the microphone, show a level
// meter, send the audio to the AI server's transcription, hand back the words.
import { h } from "../lib/dom";
import { aiRequest } from "../lib/aiServer";
import { icon, spinner } from "../floating/frame";

export type DictationState =
  | { kind: "idle" }
  | { kind: "recording" }
  | { kind: "transcribing" }
  | { kind: "error"; message: string };

export const RECORD_TYPES = ["audio/webm;codecs=opus", "audio/webm", "audio/mp4;codecs=mp4a.40.2", "audio/mp4",
  "audio/ogg;codecs=opus", "audio/ogg"];
export const MAX_RECORDING_MS = 180_000;
export const MIN_AUDIO_BYTES = 1024;
export const BARS = 14;

export function dictationAvailable(token: string | null): boolean {
  return !!token && typeof navigator !== "undefined" && !!navigator.mediaDevices?.getUserMedia &&
    typeof MediaRecorder !== "undefined";
}

export function startErrorMessage(e: unknown): string {
  const name = (e as { name?: unknown } | null)?.name;
  if (name === "NotAllowedError" || name === "SecurityError") return "Microphone permission denied";
  if (name === "NotFoundError" || name === "OverconstrainedError") return "No microphone found";
  const m = (e as { message?: unknown } | null)?.message;
  return typeof m === "string" && m !== "" ? m : "Couldn't access microphone";
}

export const smoothLevel = (old: number, sample: number) => 0.7 * old + 0.3 * sample;
export const reportedLevel = (level: number) => Math.min(1, 3 * level);
export const barHeight = (value: number) => Math.round(3 + value * 15);

export function rms(samples: Float32Array): number {
  let sum = 0;
  for (const s of samples) sum += s * s;
  return samples.length ? Math.sqrt(sum / samples.length) : 0;
}

export function transcribe(audio: Blob, token: string): Promise<string> {
  return aiRequest<{ text?: unknown }>("/chats/transcribe-voice", token, {
    method: "POST", headers: { "Content-Type": audio.type || "application/octet-stream" }, body: audio,
  }).then((r) => (typeof r?.text === "string" ? r.text : ""));
}

export interface DictationOptions {
  token: string;
  onText(text: string): void;
}

export class Dictation {
  state: DictationState = { kind: "idle" };
  readonly el: HTMLElement;
  private audio: Blob | null = null;
  private recorder: MediaRecorder | null = null;
  private stream: MediaStream | null = null;
  private chunks: Blob[] = [];
  private cancelled = false;
  private timers: ReturnType<typeof setInterval>[] = [];
  private audioCtx: AudioContext | null = null;
  private level = 0;
  private bars: number[] = new Array(BARS).fill(0);
  private startedAt = 0;
  private meterEl: HTMLElement | null = null;
  private generation = 0;

  constructor(private opts: DictationOptions) {
    this.el = h("div", { class: "ivlo-dictation" });
    this.render();
  }

  private set(s: DictationState) {
    this.state = s;
    this.render();
  }

  private render() {
    const s = this.state;
    if (s.kind === "error") {
      const msg = s.message || "Couldn't transcribe";
      const dismiss = h("button", { type: "button", class: "ivlo-dictation-error", title: `${msg} (click to dismiss)` }, msg);
      dismiss.addEventListener("click", () => this.cancel());
      const parts: HTMLElement[] = [dismiss];
      if (this.audio) {
        const retry = h("button", { type: "button", class: "ivlo-dictation-retry" }, "Retry");
        retry.addEventListener("click", () => void this.send());
        parts.push(retry);
      }
      this.el.replaceChildren(...parts);
      return;
    }
    const recording = s.kind === "recording";
    const busy = s.kind === "transcribing";
    const name = recording ? "Stop recording" : busy ? "Transcribing" : "Voice input";
    const b = h("button", { type: "button", class: "ivlo-dictation-button", "aria-label": name,
      title: recording ? "Stop and add the words" : "Speak to type", "aria-pressed": String(recording), disabled: busy },
    busy ? spinner(14) : icon("mic", 14));
    b.addEventListener("click", () => void this.press().catch((e) => console.warn("[ivlo:floating] dictation failed", e)));
    const meter = recording ? h("div", { class: "ivlo-dictation-meter", "aria-hidden": "true" },
      ...this.bars.map((v) => h("span", { style: `height:${barHeight(v)}px` }))) : null;
    this.meterEl = meter;
    this.el.replaceChildren(...(meter ? [meter, b] : [b]));
  }

  // The meter moves in place: a button rebuilt between a press and its release gets no click.
  private drawMeter() {
    const spans = this.meterEl?.children;
    if (!spans) return;
    this.bars.forEach((v, i) => {
      const span = spans[i] as HTMLElement | undefined;
      if (span) span.style.height = `${barHeight(v)}px`;
    });
  }

  async press(): Promise<void> {
    if (this.state.kind === "recording") return this.stop();
    if (this.state.kind === "transcribing") return;
    return this.start();
  }

  private async start(): Promise<void> {
    if (!navigator.mediaDevices?.getUserMedia || typeof MediaRecorder === "undefined") {
      return this.set({ kind: "error", message: "Voice input isn't supported in this browser" });
    }
    if (!this.opts.token) return this.set({ kind: "error", message: "Voice transcription isn't available" });
    const gen = ++this.generation;
    this.audio = null;
    this.cancelled = false;
    let stream: MediaStream;
    try {
      stream = await navigator.mediaDevices.getUserMedia({ audio: true });
    } catch (e) {
      if (gen === this.generation) this.set({ kind: "error", message: startErrorMessage(e) });
      return;
    }
    if (gen !== this.generation) {
      stream.getTracks().forEach((t) => t.stop());
      return;
    }
    this.stream = stream;
    const type = RECORD_TYPES.find((t) => MediaRecorder.isTypeSupported?.(t));
    let recorder: MediaRecorder;
    try {
      recorder = type ? new MediaRecorder(stream, { mimeType: type }) : new MediaRecorder(stream);
      recorder.ondataavailable = (e) => { if (e.data.size > 0) this.chunks.push(e.data); };
      recorder.onstop = () => void this.afterStop(gen, recorder.mimeType || type || "");
      this.chunks = [];
      recorder.start();
    } catch (e) {
      // An engine without a recorder for this stream cannot dictate at all.
      this.release();
      const name = (e as { name?: unknown } | null)?.name;
      this.set({ kind: "error", message: name === "NotSupportedError" ? "Voice input isn't supported in this browser"
        : startErrorMessage(e) });
      return;
    }
    this.recorder = recorder;
    this.startedAt = Date.now();
    this.set({ kind: "recording" });
    this.meter(stream);
    this.timers.push(setInterval(() => {
      if (Date.now() - this.startedAt >= MAX_RECORDING_MS) void this.stop();
    }, 200));
  }

  private meter(stream: MediaStream) {
    try {
      const ctx = new AudioContext();
      this.audioCtx = ctx;
      const analyser = ctx.createAnalyser();
      analyser.fftSize = 1024;
      ctx.createMediaStreamSource(stream).connect(analyser);
      const buf = new Float32Array(1024);
      let reported = 0;
      this.timers.push(setInterval(() => {
        analyser.getFloatTimeDomainData(buf);
        this.level = smoothLevel(this.level, rms(buf));
        reported = reportedLevel(this.level);
      }, 50));
      this.timers.push(setInterval(() => {
        this.bars = [...this.bars.slice(1), Math.min(1, Math.sqrt(reported))];
        if (this.state.kind === "recording") this.drawMeter();
      }, 70));
    } catch {
      // no meter; recording still works
    }
  }

  private release() {
    for (const t of this.timers.splice(0)) clearInterval(t);
    this.stream?.getTracks().forEach((t) => t.stop());
    this.stream = null;
    void this.audioCtx?.close().catch(() => {});
    this.audioCtx = null;
    this.bars = new Array(BARS).fill(0);
    this.level = 0;
  }

  async stop(): Promise<void> {
    if (this.recorder && this.recorder.state !== "inactive") this.recorder.stop();
    for (const t of this.timers.splice(0)) clearInterval(t);
  }

  private async afterStop(gen: number, type: string) {
    this.release();
    this.recorder = null;
    if (gen !== this.generation || this.cancelled) return;
    const blob = new Blob(this.chunks, type ? { type } : {});
    this.chunks = [];
    if (blob.size === 0) return this.set({ kind: "idle" });
    if (blob.size < MIN_AUDIO_BYTES) return this.set({ kind: "error", message: "Recording was too short" });
    this.audio = blob;
    await this.send();
  }

  async sendAudio(blob: Blob): Promise<void> {
    if (blob.size < MIN_AUDIO_BYTES) return this.set({ kind: "error", message: "Recording was too short" });
    this.audio = blob;
    return this.send();
  }

  private async send(): Promise<void> {
    const audio = this.audio;
    if (!audio) return;
    const gen = this.generation;
    this.set({ kind: "transcribing" });
    try {
      const text = await transcribe(audio, this.opts.token);
      if (gen !== this.generation) return;
      this.audio = null;
      this.set({ kind: "idle" });
      this.opts.onText(text);
    } catch (e) {
      if (gen !== this.generation) return;
      const m = (e as Error | null)?.message;
      this.set({ kind: "error", message: typeof m === "string" && m !== "" ? m : "Transcription failed" });
    }
  }

  cancel(): void {
    this.generation++;
    this.cancelled = true;
    if (this.recorder && this.recorder.state !== "inactive") this.recorder.stop();
    this.recorder = null;
    this.release();
    this.audio = null;
    this.set({ kind: "idle" });
  }
}
