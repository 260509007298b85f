// Mounting a component in the test DOM and acting on it as a user would.
import { render, type ComponentChild } from "preact";
import { act } from "preact/test-utils";

export interface Mounted {
  root: HTMLElement;
  rerender(node: ComponentChild): void;
  $(selector: string): HTMLElement;
  $$(selector: string): HTMLElement[];
  text(): string;
  click(target: string | HTMLElement): void;
  type(selector: string, value: string): void;
  blur(selector: string): void;
  key(key: string, selector?: string): void;
  unmount(): void;
}

export function mount(node: ComponentChild): Mounted {
  const root = document.createElement("div");
  document.body.appendChild(root);
  act(() => render(node, root));
  const $ = (selector: string) => {
    const found = root.querySelector<HTMLElement>(selector);
    if (!found) throw new Error(`nothing matches ${selector}`);
    return found;
  };
  return {
    root,
    rerender: (next) => act(() => render(next, root)),
    $,
    $$: (selector) => [...root.querySelectorAll<HTMLElement>(selector)],
    text: () => root.textContent ?? "",
    click: (target) => act(() => (typeof target === "string" ? $(target) : target).click()),
    type: (selector, value) =>
      act(() => {
        const input = $(selector) as HTMLInputElement;
        input.value = value;
        input.dispatchEvent(new Event("input", { bubbles: true }));
      }),
    blur: (selector) =>
      act(() => {
        $(selector).dispatchEvent(new FocusEvent("blur"));
      }),
    key: (key, selector) =>
      act(() => {
        (selector ? $(selector) : document).dispatchEvent(new KeyboardEvent("keydown", { key, bubbles: true }));
      }),
    unmount: () => {
      act(() => render(null, root));
      root.remove();
    },
  };
}

export function buttonByText(m: Mounted, text: string): HTMLButtonElement {
  const found = m.$$("button").find((b) => (b.textContent ?? "").trim() === text);
  if (!found) throw new Error(`no button "${text}"`);
  return found as HTMLButtonElement;
}
