// Preact hooks over the page store and the automation. A hidden page takes no changes; it reads
// the latest state when it is shown again.
import type { Automation, AutomationView } from "../automation";
import type { LocalState } from "../state/local_state";
import type { SessionView } from "../state/session";
import type { PageStore } from "../state/store";
import { useWhileShown } from "./shown";

export function useLocalState(store: PageStore): LocalState {
  return useWhileShown(() => store.state, (changed) => store.subscribe(changed), [store]);
}

export function useSession(store: PageStore): SessionView {
  return useWhileShown(() => store.session.state, (changed) => store.session.subscribe(changed), [store]);
}

export function useAutomationView(automation: Automation): AutomationView {
  return useWhileShown(() => automation.shownView, (changed) => automation.subscribe(changed), [automation]);
}
