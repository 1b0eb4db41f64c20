// The properties every analytics event of this page carries, and whether the
// page may record its session. The analytics client reads them from here.
const properties: Record<string, unknown> = {};
let sessionRecording = true;

export function registerProperties(props: Record<string, unknown>): void {
  Object.assign(properties, props);
}

export function analyticsProperties(): Readonly<Record<string, unknown>> {
  return properties;
}

export function setSessionRecording(on: boolean): void {
  sessionRecording = on;
}

export function sessionRecordingAllowed(): boolean {
  return sessionRecording;
}
