// A fetch that answers from a script, one step per request, and a transport whose clock only
// moves when the client sleeps.
import type { ServiceTransport } from "../../src/api/service";

export type Step =
  | { status: number; body?: unknown; requestId?: string }
  | { reject: unknown }
  | { hang: true }
  | ((url: string, init: RequestInit) => Promise<Response>);

export interface Sent {
  url: string;
  method: string;
  headers: Record<string, string>;
  body: unknown;
}

function response(step: { status: number; body?: unknown; requestId?: string }): Response {
  const headers: Record<string, string> = {};
  if (step.requestId) headers["X-VRL-Request-ID"] = step.requestId;
  const text = typeof step.body === "string" ? step.body : step.body === undefined ? "" : JSON.stringify(step.body);
  return new Response(text, { status: step.status, headers });
}

export function scriptedTransport(steps: Step[], start = Date.parse("2026-03-20T15:00:00Z")) {
  const sent: Sent[] = [];
  const sleeps: number[] = [];
  let now = start;
  const transport: ServiceTransport = {
    fetch: (url, init) => {
      sent.push({
        url,
        method: init.method ?? "GET",
        headers: { ...(init.headers as Record<string, string>) },
        body: typeof init.body === "string" ? JSON.parse(init.body) : undefined,
      });
      const step = steps.shift();
      if (!step) return Promise.reject(new Error(`no scripted answer for ${url}`));
      if (typeof step === "function") return step(url, init);
      if ("reject" in step) return Promise.reject(step.reject);
      if ("hang" in step) {
        return new Promise((_, reject) =>
          init.signal?.addEventListener("abort", () => reject(new DOMException("The operation was aborted.", "AbortError"))),
        );
      }
      return Promise.resolve(response(step));
    },
    now: () => now,
    random: () => 0.5,
    sleep: async (ms) => {
      sleeps.push(ms);
      now += ms;
    },
  };
  return {
    transport,
    sent,
    sleeps,
    advance: (ms: number) => void (now += ms),
    get now() {
      return now;
    },
  };
}
