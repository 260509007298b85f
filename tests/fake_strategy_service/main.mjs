// Runs the fake strategy service until it is stopped:
//   node main.mjs [--port 18790] [--origin http://127.0.0.1:18790] [--interval-seconds 1] [--clock-file PATH]
// --clock-file names a file holding the milliseconds a test moved its clocks by: the service's
// time (its server time, signing and expiry times) is the machine clock plus that, read at each use.
import { readFileSync } from "node:fs";
import { startFakeStrategyService } from "./service.mjs";

function option(name, fallback) {
  const at = process.argv.indexOf(name);
  return at >= 0 && at + 1 < process.argv.length ? process.argv[at + 1] : fallback;
}

function movedNow(file) {
  return () => {
    let shift = 0;
    try {
      shift = Number.parseInt(readFileSync(file, "utf8"), 10) || 0;
    } catch {
      // no file: the machine clock
    }
    return Date.now() + shift;
  };
}

const clockFile = option("--clock-file", undefined);
const fake = await startFakeStrategyService({
  port: Number(option("--port", "18790")),
  origin: option("--origin", undefined),
  intervalSeconds: Number(option("--interval-seconds", "1")),
  ...(clockFile ? { now: movedNow(clockFile) } : {}),
});
console.log(`fake strategy service listening on ${fake.origin}`);
process.on("SIGTERM", () => fake.close().then(() => process.exit(0)));
