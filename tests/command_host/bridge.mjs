// The page's side of the bridge over the test command host's HTTP transport, for scripts that
// call the core's commands as the page does, and a gateway that only records who connects.
import { createServer } from "node:net";

export function fail(message) {
  throw new Error(message);
}

// A gateway that records who connects, when (milliseconds of the monotonic clock) and how many
// bytes they send, and hangs up on them.
export async function recordingGateway() {
  const seen = { connections: 0, bytes: 0, at: [] };
  const server = createServer((socket) => {
    seen.connections++;
    seen.at.push(performance.now());
    socket.on("data", (chunk) => {
      seen.bytes += chunk.length;
      socket.destroy();
    });
    socket.on("error", () => {});
  });
  await new Promise((resolve) => server.listen(0, "127.0.0.1", resolve));
  return { seen, port: server.address().port, close: () => server.close() };
}

// Calls posted in order, results read from the event stream. Resolves to `call(name, args)`,
// which gives the command's {ok, value | error}.
export async function bridge({ origin, token }) {
  const page = "script" + Date.now().toString(36);
  const pending = new Map();
  const events = await fetch(`${origin}/__vrl/events?page=${page}&token=${token}`);
  if (!events.ok) throw new Error(`the event stream was refused: ${events.status}`);
  (async () => {
    const decoder = new TextDecoder();
    let buffer = "";
    for await (const chunk of events.body) {
      buffer += decoder.decode(chunk, { stream: true });
      for (let end = buffer.indexOf("\n\n"); end >= 0; end = buffer.indexOf("\n\n")) {
        const frame = buffer.slice(0, end);
        buffer = buffer.slice(end + 2);
        if (!frame.startsWith("data: ")) continue;
        const message = JSON.parse(frame.slice("data: ".length));
        if (message.kind !== "result") continue;
        pending.get(message.id)?.(message);
        pending.delete(message.id);
      }
    }
  })().catch(() => {});
  let next = 0;
  return async (name, args = {}) => {
    const id = ++next;
    const settled = new Promise((resolve) => pending.set(id, resolve));
    const posted = await fetch(`${origin}/__vrl/ipc?page=${page}&token=${token}`, {
      method: "POST",
      body: `invoke ${id} ${JSON.stringify({ name, args })}`,
    });
    if (!posted.ok) throw new Error(`the host refused ${name}: ${posted.status}`);
    return settled;
  };
}

