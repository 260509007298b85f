// Buttons of the page: one look per intent, so a destructive action never looks like a default one.
import type { ComponentChildren, JSX } from "preact";

export type ButtonKind = "primary" | "secondary" | "ghost" | "danger";

export interface ButtonProps extends Omit<JSX.HTMLAttributes<HTMLButtonElement>, "size"> {
  kind?: ButtonKind;
  small?: boolean;
  disabled?: boolean;
  icon?: ComponentChildren;
  children?: ComponentChildren;
}

export function Button({ kind = "secondary", small, icon, children, class: extra, ...rest }: ButtonProps) {
  const classes = ["btn", `btn-${kind}`, small ? "btn-sm" : "", typeof extra === "string" ? extra : ""].filter(Boolean).join(" ");
  return (
    <button type="button" class={classes} {...rest}>
      {icon}
      {children !== undefined && <span class="btn-label">{children}</span>}
    </button>
  );
}

// A row of mutually exclusive choices (tabs, switches); the chosen one is pressed.
export interface SegmentOption<T extends string> {
  value: T;
  label: ComponentChildren;
  title?: string;
  disabled?: boolean;
}

export function Segmented<T extends string>(props: {
  options: ReadonlyArray<SegmentOption<T>>;
  value: T;
  onChange: (value: T) => void;
  label: string;
  class?: string;
}) {
  return (
    <div class={`segmented ${props.class ?? ""}`} role="group" aria-label={props.label}>
      {props.options.map((option) => (
        <button
          key={option.value}
          type="button"
          class="segment"
          title={option.title}
          disabled={option.disabled}
          aria-pressed={option.value === props.value}
          onClick={() => option.value !== props.value && props.onChange(option.value)}
        >
          {option.label}
        </button>
      ))}
    </div>
  );
}
