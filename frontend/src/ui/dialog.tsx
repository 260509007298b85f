// A modal dialog over the whole page: Escape and a click on the backdrop close it unless it is
// busy; the element marked data-autofocus (else the first footer button) takes the focus when it
// opens; Tab and Shift+Tab stay inside it; the focus goes back where it was when it closes.
// Only the dialog on top answers the keyboard, so with the quit confirmation over the sign-out
// dialog, Escape closes the quit confirmation alone.
import type { ComponentChildren } from "preact";
import { useLayoutEffect, useRef } from "preact/hooks";

export interface DialogProps {
  title: string;
  subtitle?: ComponentChildren;
  onClose: () => void;
  busy?: boolean;
  wide?: boolean;
  footer?: ComponentChildren;
  children?: ComponentChildren;
  name?: string;
  // "alertdialog" for a confirmation that stops something the user relies on.
  role?: "dialog" | "alertdialog";
  // A close button in the header with this accessible label; none without it.
  closeLabel?: string;
  class?: string;
}

const FOCUSABLE = 'button:not([disabled]), [href], input:not([disabled]), select:not([disabled]), textarea:not([disabled]), [tabindex]:not([tabindex="-1"])';

function focusables(box: HTMLElement): HTMLElement[] {
  return [...box.querySelectorAll<HTMLElement>(FOCUSABLE)];
}

// The dialog opened last in the page's order is the one on top.
function isTop(box: HTMLElement): boolean {
  const open = document.querySelectorAll("[data-dialog-open]");
  return open[open.length - 1] === box;
}

export function Dialog(props: DialogProps) {
  const box = useRef<HTMLDivElement>(null);
  const titleId = useRef(`dialog-title-${Math.random().toString(36).slice(2, 10)}`);
  const { busy, onClose } = props;
  // Layout effects: the focus moves in and the keys are caught in the same task that shows the
  // dialog, so a key pressed right after it opens cannot reach the page behind it.
  useLayoutEffect(() => {
    const before = document.activeElement instanceof HTMLElement ? document.activeElement : null;
    const target = box.current?.querySelector<HTMLElement>("[data-autofocus]") ?? box.current?.querySelector<HTMLElement>(".dialog-footer button");
    (target ?? box.current)?.focus();
    // A focus that leaves the dialog (a click on nothing, a script) is brought back.
    const onFocusIn = (event: FocusEvent) => {
      if (!box.current || !isTop(box.current)) return;
      if (event.target instanceof Node && !box.current.contains(event.target)) (focusables(box.current)[0] ?? box.current).focus();
    };
    document.addEventListener("focusin", onFocusIn);
    return () => {
      document.removeEventListener("focusin", onFocusIn);
      if (before && before.isConnected) before.focus();
    };
  }, []);
  useLayoutEffect(() => {
    const onKey = (event: KeyboardEvent) => {
      const element = box.current;
      // Only the dialog on top answers; one under it waits its turn.
      if (!element || !isTop(element)) return;
      if (event.key === "Escape") {
        event.preventDefault();
        if (!busy) onClose();
        return;
      }
      if (event.key !== "Tab") return;
      const items = focusables(element);
      if (items.length === 0) {
        event.preventDefault();
        element.focus();
        return;
      }
      const first = items[0]!;
      const last = items[items.length - 1]!;
      const active = document.activeElement;
      if (event.shiftKey && (active === first || !element.contains(active))) {
        event.preventDefault();
        last.focus();
      } else if (!event.shiftKey && (active === last || !element.contains(active))) {
        event.preventDefault();
        first.focus();
      }
    };
    document.addEventListener("keydown", onKey);
    return () => document.removeEventListener("keydown", onKey);
  }, [busy, onClose]);
  return (
    <div
      class="dialog-backdrop"
      data-backdrop={props.name}
      onMouseDown={(event) => {
        if (event.target === event.currentTarget && !busy) onClose();
      }}
    >
      <div
        ref={box}
        class={["dialog", props.wide ? "dialog-wide" : "", props.class ?? ""].filter(Boolean).join(" ")}
        role={props.role ?? "dialog"}
        aria-modal="true"
        aria-labelledby={titleId.current}
        data-dialog={props.name}
        data-dialog-open=""
        tabIndex={-1}
      >
        <header class="dialog-header">
          <div class="dialog-heading">
            <h2 class="dialog-title" id={titleId.current}>
              {props.title}
            </h2>
            {props.subtitle !== undefined && <p class="dialog-subtitle">{props.subtitle}</p>}
          </div>
          {props.closeLabel !== undefined && (
            <button type="button" class="icon-btn dialog-close" aria-label={props.closeLabel} title={props.closeLabel} disabled={busy} onClick={() => onClose()}>
              <span aria-hidden="true">×</span>
            </button>
          )}
        </header>
        <div class="dialog-body">{props.children}</div>
        {props.footer !== undefined && <footer class="dialog-footer">{props.footer}</footer>}
      </div>
    </div>
  );
}
