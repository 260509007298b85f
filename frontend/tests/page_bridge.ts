// Loads the shell's real bridge script into a fresh `window`, with a scripted native side that
// records what the page posts and can answer in any order.
import { readFileSync } from "node:fs";
import { fileURLToPath } from "node:url";

const SOURCE = readFileSync(fileURLToPath(new URL("../../src/shell/page_ipc.js", import.meta.url)), "utf8");

export interface Native {
  posted: any[];
  deliver(message: unknown): void;
  lastInvoke(): { id: number; name: string; args: any };
}

// "invoke <id> <call JSON>", "notify <note JSON>", "listen <event JSON>" or "unlisten <event JSON>",
// as the native side reads them.
function decode(text: string): any {
  const invoke = /^invoke (\d+) (.*)$/s.exec(text);
  if (invoke) return { kind: "invoke", id: Number(invoke[1]), ...JSON.parse(invoke[2]) };
  if (text.startsWith("notify ")) return { kind: "notify", ...JSON.parse(text.slice("notify ".length)) };
  const listener = /^(listen|unlisten) (.*)$/s.exec(text);
  if (listener) return { kind: listener[1], event: JSON.parse(listener[2]) };
  throw new Error(`not a message of the bridge: ${text}`);
}

export function installPageBridge(options: { failPost?: boolean } = {}): Native {
  const page: any = {};
  (globalThis as any).window = page;
  const posted: any[] = [];
  const post = (text: string) => {
    if (options.failPost) throw new Error("the native side is gone");
    posted.push(decode(text));
  };
  const at = SOURCE.lastIndexOf("__VRL_POST__");
  const script = SOURCE.slice(0, at) + "__post" + SOURCE.slice(at + "__VRL_POST__".length);
  new Function("window", "__post", script)(page, post);
  return {
    posted,
    deliver: (message) => page.__VRL_IPC__.__deliver(message),
    lastInvoke: () => posted.filter((m) => m.kind === "invoke").at(-1),
  };
}

export function removePageBridge(): void {
  delete (globalThis as any).window;
}
