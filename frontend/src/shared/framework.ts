// The page side of the desktop framework: the bridge the host injects into every page before the page's own
// scripts. Pages go through these functions, never through the injected object itself.

export type EventRecord<T = unknown> = { event: string; id: number; payload: T };
export type UnlistenFn = () => void;

type Bridge = {
  invoke(cmd: string, args?: unknown): Promise<unknown>;
  listen(event: string, handler: (e: EventRecord) => void): Promise<UnlistenFn>;
  convertFileSrc(path: string): string;
};

declare global {
  interface Window {
    __MURMIA_BRIDGE__?: Bridge;
    __MURMIA_FRAMEWORK__?: boolean;
    __MURMIA_SYSTEM_UI_LOCALE__?: string;
  }
}

function bridge(): Bridge {
  const b = window.__MURMIA_BRIDGE__;
  if (!b) throw new Error("the page runs outside the desktop framework");
  return b;
}

// Sends a command; an absent argument object is sent as an empty one.
export function invoke<T>(cmd: string, args?: Record<string, unknown> | ArrayBuffer | Uint8Array): Promise<T> {
  try {
    return bridge().invoke(cmd, args ?? {}) as Promise<T>;
  } catch (e) {
    return Promise.reject(e);
  }
}

export function listen<T>(event: string, handler: (e: EventRecord<T>) => void): Promise<UnlistenFn> {
  try {
    return bridge().listen(event, handler as (e: EventRecord) => void);
  } catch (e) {
    return Promise.reject(e);
  }
}

export function isFramework(): boolean {
  return window.__MURMIA_FRAMEWORK__ === true;
}

export function convertFileSrc(path: string): string {
  return bridge().convertFileSrc(path);
}

export function systemUiLocale(): "ru" | "en" {
  return window.__MURMIA_SYSTEM_UI_LOCALE__ === "ru" ? "ru" : "en";
}
