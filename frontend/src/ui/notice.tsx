// A boxed message: information, warning, failure or success.
import type { ComponentChildren } from "preact";
import { Icon, type IconName } from "./icons";

const ICONS: Record<string, IconName> = { info: "clock", warn: "alert", bad: "alert", good: "check" };

export function Notice(props: { kind?: "info" | "warn" | "bad" | "good"; title?: ComponentChildren; children?: ComponentChildren; action?: ComponentChildren; name?: string }) {
  const kind = props.kind ?? "info";
  return (
    <div class={`notice notice-${kind}`} data-notice={props.name}>
      <Icon name={ICONS[kind]} />
      <div class="notice-body">
        {props.title !== undefined && <strong>{props.title}</strong>}
        {props.children}
      </div>
      {props.action}
    </div>
  );
}
