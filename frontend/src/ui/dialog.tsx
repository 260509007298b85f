// A modal dialog: Escape and a click on the backdrop close it unless it is busy; the element
// marked data-autofocus (else the first button) takes the focus when it opens.
import type { ComponentChildren } from "preact";
import { useEffect, useRef } from "preact/hooks";

export interface DialogProps {
  title: string;
  subtitle?: ComponentChildren;
  onClose: () => void;
  busy?: boolean;
  wide?: boolean;
  footer?: ComponentChildren;
  children?: ComponentChildren;
  name?: string;
}

export function Dialog(props: DialogProps) {
  const box = useRef<HTMLDivElement>(null);
  const { busy, onClose } = props;
  useEffect(() => {
    const target = box.current?.querySelector<HTMLElement>("[data-autofocus]") ?? box.current?.querySelector<HTMLElement>(".dialog-footer button");
    target?.focus();
  }, []);
  useEffect(() => {
    const onKey = (event: KeyboardEvent) => {
      if (event.key === "Escape" && !busy) {
        event.preventDefault();
        onClose();
      }
    };
    document.addEventListener("keydown", onKey);
    return () => document.removeEventListener("keydown", onKey);
  }, [busy, onClose]);
  return (
    <div
      class="dialog-backdrop"
      onMouseDown={(event) => {
        if (event.target === event.currentTarget && !busy) onClose();
      }}
    >
      <div
        ref={box}
        class={`dialog ${props.wide ? "dialog-wide" : ""}`}
        role="dialog"
        aria-modal="true"
        aria-label={props.title}
        data-dialog={props.name}
      >
        <header class="dialog-header">
          <h2 class="dialog-title">{props.title}</h2>
          {props.subtitle !== undefined && <p class="dialog-subtitle">{props.subtitle}</p>}
        </header>
        <div class="dialog-body">{props.children}</div>
        {props.footer !== undefined && <footer class="dialog-footer">{props.footer}</footer>}
      </div>
    </div>
  );
}
