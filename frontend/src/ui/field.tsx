// Form fields: a label over its control, an optional hint or note below.
import type { ComponentChildren, JSX } from "preact";

export function Field(props: { label: ComponentChildren; hint?: ComponentChildren; note?: ComponentChildren; noteKind?: "good" | "bad"; children: ComponentChildren; class?: string }) {
  return (
    <label class={`field ${props.class ?? ""}`}>
      <span class="field-label">{props.label}</span>
      {props.children}
      {props.hint !== undefined && <span class="field-hint">{props.hint}</span>}
      {props.note !== undefined && <span class={`field-note field-note-${props.noteKind ?? "good"}`}>{props.note}</span>}
    </label>
  );
}

export function TextInput(props: JSX.InputHTMLAttributes<HTMLInputElement>) {
  return <input type="text" {...props} class={`input ${typeof props.class === "string" ? props.class : ""}`} />;
}

export interface SelectOption {
  value: string;
  label: string;
  disabled?: boolean;
}

export function Select(props: { value: string; options: readonly SelectOption[]; onChange: (value: string) => void; disabled?: boolean; name?: string; label?: string }) {
  return (
    <select
      class="input select"
      name={props.name}
      aria-label={props.label}
      value={props.value}
      disabled={props.disabled}
      onChange={(event) => props.onChange((event.currentTarget as HTMLSelectElement).value)}
    >
      {props.options.map((option) => (
        <option key={option.value} value={option.value} disabled={option.disabled}>
          {option.label}
        </option>
      ))}
    </select>
  );
}

// A status dot with its word: good, warn, bad or idle.
export function StatusDot(props: { tone: "good" | "warn" | "bad" | "idle"; children?: ComponentChildren }) {
  return (
    <span class={`status status-${props.tone}`}>
      <span class="dot" aria-hidden="true" />
      {props.children !== undefined && <span class="status-text">{props.children}</span>}
    </span>
  );
}
