// A piece of a view that shows time: it alone renders every second, and only while shown.
import type { ComponentChildren } from "preact";
import { useEffect, useState } from "preact/hooks";
import { secondClock } from "./shown";

// `now` is the time the view around it was made for, in the clock the text is about; from the
// clock's next second on, the device time plus `offsetMs` (the service clock's lead, say).
export function TimeText(props: { now: number; offsetMs?: number; render: (now: number) => ComponentChildren }) {
  const [ticked, setTicked] = useState<number | null>(null);
  useEffect(() => secondClock.subscribe(setTicked), []);
  return <>{props.render(ticked === null ? props.now : ticked + (props.offsetMs ?? 0))}</>;
}
