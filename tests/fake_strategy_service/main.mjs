// Runs the fake strategy service until it is stopped:
//   node main.mjs [--port 18790] [--origin http://127.0.0.1:18790] [--interval-seconds 1]
import { startFakeStrategyService } from "./service.mjs";

function option(name, fallback) {
  const at = process.argv.indexOf(name);
  return at >= 0 && at + 1 < process.argv.length ? process.argv[at + 1] : fallback;
}

const fake = await startFakeStrategyService({
  port: Number(option("--port", "18790")),
  origin: option("--origin", undefined),
  intervalSeconds: Number(option("--interval-seconds", "1")),
});
console.log(`fake strategy service listening on ${fake.origin}`);
process.on("SIGTERM", () => fake.close().then(() => process.exit(0)));
