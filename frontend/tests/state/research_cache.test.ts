// The research cache behind the workspace, the simulation and the automatic runs.
import { describe, expect, it } from "vitest";
import { CatalogCache } from "../../src/state/catalog";

// A service whose research answers wait until the test lets them go.
function service() {
  const asked: string[] = [];
  const waiting: Array<(value: unknown) => void> = [];
  const read = (id: string) => {
    asked.push(id);
    return new Promise((resolve) => waiting.push(resolve));
  };
  const clients = { authenticated: true, desktop: { strategyResearch: read }, catalog: { strategyResearch: read } };
  const cache = new CatalogCache({ session: { clients } } as never);
  return { cache, asked, answer: (summary: string) => waiting.shift()!({ summary }) };
}

describe("the research cache", () => {
  it("reads a strategy once, shares a read that runs, and reads again only when forced", async () => {
    const { cache, asked, answer } = service();
    const first = cache.loadResearch("alpha");
    const second = cache.loadResearch("alpha", true);
    expect(second).toBe(first);
    expect(cache.current.research.alpha?.busy).toBe(true);
    answer("first");
    await first;
    expect(cache.current.research.alpha).toMatchObject({ summary: "first", busy: false });
    await cache.loadResearch("alpha");
    expect(asked).toEqual(["alpha"]);
    const forced = cache.loadResearch("alpha", true);
    answer("second");
    await forced;
    expect(asked).toEqual(["alpha", "alpha"]);
    expect(cache.current.research.alpha).toMatchObject({ summary: "second" });
  });

  it("keeps no answer that arrives after the session changed", async () => {
    const { cache, asked, answer } = service();
    const stale = cache.loadResearch("alpha");
    cache.resetResearch();
    expect(cache.current.research).toEqual({});
    // A new read after the reset does not wait for the old one.
    const fresh = cache.loadResearch("alpha");
    expect(fresh).not.toBe(stale);
    answer("old session");
    await stale;
    expect(cache.current.research.alpha).toMatchObject({ busy: true });
    // The new read is still the one shared.
    expect(cache.loadResearch("alpha", true)).toBe(fresh);
    answer("new session");
    await fresh;
    expect(cache.current.research.alpha).toMatchObject({ summary: "new session", busy: false });
    expect(asked).toEqual(["alpha", "alpha"]);
  });
});
