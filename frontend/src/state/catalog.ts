// The public catalog and the strategies' research, read from the service and cached while the
// page lives.
import { strategyResearch } from "../api/service";
import { localeCompare } from "../domain/text";
import type { CatalogStrategy, StrategyResearch } from "../types/service";
import type { PageStore } from "./store";

// A strategy's research as the cache holds it: what the service answered, or the read that runs
// or failed.
export type ResearchRecord = Partial<StrategyResearch> & { busy: boolean; issue?: string };

export interface CatalogState {
  list: CatalogStrategy[];
  busy: boolean;
  message: string;
  research: Record<string, ResearchRecord>;
}

export class CatalogCache {
  private state: CatalogState = { list: [], busy: false, message: "", research: {} };
  private readonly listeners = new Set<(state: CatalogState) => void>();
  private loaded = false;
  private generation = 0;
  private readonly running = new Map<string, Promise<void>>();

  constructor(private readonly store: PageStore) {}

  get current(): CatalogState {
    return this.state;
  }

  subscribe(listener: (state: CatalogState) => void): () => void {
    this.listeners.add(listener);
    return () => this.listeners.delete(listener);
  }

  async loadCatalog(force = false): Promise<void> {
    if ((this.loaded && !force) || this.state.busy) return;
    this.loaded = true;
    this.set({ busy: true, message: "" });
    try {
      const list = await this.store.session.clients.catalog.listPublicStrategies();
      this.set({ list: [...list].sort((a, b) => localeCompare(a.name, b.name)), busy: false });
    } catch (error) {
      this.set({ busy: false, message: error instanceof Error ? error.message : String(error) });
    }
  }

  // Research of one strategy, read once unless forced; a read already running is shared.
  loadResearch(strategyId: string, force = false): Promise<void> {
    const running = this.running.get(strategyId);
    if (running) return running;
    const known = this.state.research[strategyId];
    if (known && !force) return Promise.resolve();
    const generation = this.generation;
    this.setResearch(strategyId, { ...known, busy: true, issue: undefined });
    const load = (async () => {
      let entry: ResearchRecord;
      try {
        entry = { ...(await strategyResearch(this.store.session.clients, strategyId)), busy: false };
      } catch (error) {
        entry = { busy: false, issue: error instanceof Error ? error.message : String(error) };
      }
      // Research read for an earlier session is not kept.
      if (generation === this.generation) this.setResearch(strategyId, entry);
    })().finally(() => {
      if (this.running.get(strategyId) === load) this.running.delete(strategyId);
    });
    this.running.set(strategyId, load);
    return load;
  }

  // Sign-in, sign-out and session expiry start the research cache afresh.
  resetResearch(): void {
    this.generation += 1;
    this.running.clear();
    this.set({ research: {} });
  }

  private setResearch(id: string, entry: ResearchRecord): void {
    this.set({ research: { ...this.state.research, [id]: entry } });
  }

  private set(change: Partial<CatalogState>): void {
    this.state = { ...this.state, ...change };
    for (const listener of this.listeners) listener(this.state);
  }
}
