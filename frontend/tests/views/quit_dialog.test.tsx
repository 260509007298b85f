// @vitest-environment happy-dom
import { afterEach, describe, expect, it } from "vitest";
import { act } from "preact/test-utils";
import { Dialog } from "../../src/ui";
import { QuitDialogView } from "../../src/views/quit_dialog";
import { mount, type Mounted } from "./dom";

let mounted: Mounted | null = null;
afterEach(() => {
  mounted?.unmount();
  mounted = null;
});

function tab(shift = false) {
  act(() => {
    (document.activeElement ?? document).dispatchEvent(new KeyboardEvent("keydown", { key: "Tab", shiftKey: shift, bubbles: true }));
  });
}

describe("the quit confirmation", () => {
  it.each(["en", "zh-CN"] as const)("in %s is an alert dialog whose default is keep running, with a close label of its own and a destructive quit", (locale) => {
    const calls: string[] = [];
    mounted = mount(<QuitDialogView locale={locale} onKeepRunning={() => calls.push("keep")} onQuit={() => calls.push("quit")} />);
    const dialog = mounted.$(".quit-dialog");
    expect(dialog.getAttribute("role")).toBe("alertdialog");
    expect(dialog.getAttribute("aria-modal")).toBe("true");
    expect(mounted.$(".dialog-backdrop").contains(dialog)).toBe(true);
    const keep = mounted.$(".keep-running");
    expect(document.activeElement).toBe(keep);
    const close = mounted.$(".dialog-close");
    expect(close.getAttribute("aria-label")).not.toBe(keep.textContent?.trim());
    expect(mounted.$(".quit-app").classList.contains("btn-danger")).toBe(true);
    expect(keep.classList.contains("btn-danger")).toBe(false);
    // The title names the dialog for a screen reader.
    expect(document.getElementById(dialog.getAttribute("aria-labelledby")!)?.textContent).toBe(locale === "en" ? "Quit and stop automatic trading?" : "退出并停止自动交易？");
    mounted.key("Escape");
    mounted.click(close);
    mounted.click(keep);
    mounted.click(".quit-app");
    expect(calls).toEqual(["keep", "keep", "keep", "quit"]);
  });

  it("holds the focus inside: Tab from the last control returns to the first, Shift+Tab from the first goes to the last", () => {
    const outside = document.createElement("button");
    document.body.appendChild(outside);
    outside.focus();
    mounted = mount(<QuitDialogView locale="en" onKeepRunning={() => {}} onQuit={() => {}} />);
    const close = mounted.$(".dialog-close");
    const quit = mounted.$(".quit-app");
    quit.focus();
    tab();
    expect(document.activeElement).toBe(close);
    tab(true);
    expect(document.activeElement).toBe(quit);
    // A focus that wanders out (a click on the page behind) comes back into the dialog.
    act(() => outside.focus());
    expect(mounted.root.contains(document.activeElement)).toBe(true);
    // Closed, the focus returns to where it was before the dialog opened.
    mounted.unmount();
    mounted = null;
    expect(document.activeElement).toBe(outside);
    outside.remove();
  });

  it("over another dialog, Escape closes only the one on top", () => {
    const closed: string[] = [];
    mounted = mount(
      <>
        <Dialog name="sign-out" title="Sign out of Ventorel?" onClose={() => closed.push("sign-out")} footer={<button type="button">Stay</button>} />
        <QuitDialogView locale="en" onKeepRunning={() => closed.push("quit")} onQuit={() => {}} />
      </>,
    );
    mounted.key("Escape");
    expect(closed).toEqual(["quit"]);
  });

  it("a busy dialog ignores Escape and its close button", () => {
    const closed: string[] = [];
    mounted = mount(<Dialog name="sign-out" title="Sign out" busy closeLabel="Close" onClose={() => closed.push("x")} footer={<button type="button">Stay</button>} />);
    mounted.key("Escape");
    expect((mounted.$(".dialog-close") as HTMLButtonElement).disabled).toBe(true);
    expect(closed).toEqual([]);
  });
});
