// Account sessions and the sign-in record: the signed-in accounts of this
// origin, which of them is active, and its refresh token (the token the
// desktop layer hands to the host). Kept in page storage, so every window of
// the origin sees the same sign-in.
export interface Account {
  id: string;
  email?: string;
  refreshToken: string;
}

export interface SignInState {
  loading: boolean;
  user: Account | null;
}

export const ACCOUNTS_KEY = "ivlo.accounts.v1";

interface Stored {
  active: string | null;
  accounts: Account[];
}

function validAccount(a: unknown): a is Account {
  if (!a || typeof a !== "object") return false;
  const r = a as Record<string, unknown>;
  return typeof r.id === "string" && r.id !== "" && typeof r.refreshToken === "string" && r.refreshToken !== "" &&
    (r.email === undefined || typeof r.email === "string");
}

function load(): Stored {
  try {
    const raw = localStorage.getItem(ACCOUNTS_KEY);
    if (!raw) return { active: null, accounts: [] };
    const parsed = JSON.parse(raw) as Partial<Stored>;
    const accounts = Array.isArray(parsed.accounts) ? parsed.accounts.filter(validAccount) : [];
    const active = typeof parsed.active === "string" && accounts.some((a) => a.id === parsed.active)
      ? parsed.active : null;
    return { active, accounts };
  } catch {
    return { active: null, accounts: [] };
  }
}

function save(s: Stored): void {
  try {
    localStorage.setItem(ACCOUNTS_KEY, JSON.stringify(s));
  } catch {
    // without storage the sign-in lasts for this page only
  }
}

type Listener = (s: SignInState) => void;

export class AccountStore {
  private stored: Stored = { active: null, accounts: [] };
  private loading = true;
  private listeners = new Set<Listener>();

  // Reads the record after the current task, as a remote sign-in client
  // would: the page sees a loading phase first.
  start(): () => void {
    queueMicrotask(() => {
      this.stored = load();
      this.loading = false;
      this.notify();
    });
    const onStorage = (e: StorageEvent) => {
      if (e.key !== null && e.key !== ACCOUNTS_KEY) return;
      this.stored = load();
      this.notify();
    };
    window.addEventListener("storage", onStorage);
    return () => window.removeEventListener("storage", onStorage);
  }

  state(): SignInState {
    const user = this.stored.accounts.find((a) => a.id === this.stored.active) ?? null;
    return { loading: this.loading, user };
  }

  accounts(): readonly Account[] {
    return this.stored.accounts;
  }

  subscribe(fn: Listener): () => void {
    this.listeners.add(fn);
    return () => this.listeners.delete(fn);
  }

  signIn(account: Account): void {
    if (!validAccount(account)) throw new Error("an account needs an id and a refresh token");
    const accounts = this.stored.accounts.filter((a) => a.id !== account.id);
    accounts.push(account);
    this.stored = { active: account.id, accounts };
    save(this.stored);
    this.notify();
  }

  switchTo(id: string): void {
    if (!this.stored.accounts.some((a) => a.id === id)) return;
    this.stored = { ...this.stored, active: id };
    save(this.stored);
    this.notify();
  }

  // Signs the active account out; another signed-in account becomes active.
  signOut(): void {
    const accounts = this.stored.accounts.filter((a) => a.id !== this.stored.active);
    this.stored = { active: accounts[0]?.id ?? null, accounts };
    save(this.stored);
    this.notify();
  }

  private notify(): void {
    const s = this.state();
    for (const fn of [...this.listeners]) fn(s);
  }
}

export const accountStore = new AccountStore();
