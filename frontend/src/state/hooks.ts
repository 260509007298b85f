// Preact hooks over the page store.
import { useEffect, useState } from "preact/hooks";
import type { LocalState } from "./local_state";
import type { SessionView } from "./session";
import type { PageStore } from "./store";

export function useLocalState(store: PageStore): LocalState {
  const [state, setState] = useState(store.state);
  useEffect(() => store.subscribe(setState), [store]);
  return state;
}

export function useSession(store: PageStore): SessionView {
  const [view, setView] = useState(store.session.state);
  useEffect(() => {
    setView(store.session.state);
    return store.session.subscribe(setView);
  }, [store]);
  return view;
}
