// @vitest-environment happy-dom
import { afterEach, describe, expect, it } from "vitest";
import { Shell, type ShellAccount, type ShellProps } from "../../src/views/shell";
import { mount, type Mounted } from "./dom";

let mounted: Mounted | null = null;
afterEach(() => {
  mounted?.unmount();
  mounted = null;
});

const signedIn: ShellAccount = { signedIn: true, email: "trader@example.com", sessionWithoutUser: false, busy: false, status: null, reopenUrl: null };

function shell(change: Partial<ShellProps> = {}) {
  const calls: string[] = [];
  const note = (name: string) => (value?: unknown) => calls.push(value === undefined ? name : `${name}:${String(value)}`);
  const props: ShellProps = {
    locale: "en",
    theme: "dark",
    view: "workspace",
    broker: "ibkr",
    connected: { ibkr: true, longbridge: false },
    collapsed: false,
    staging: false,
    account: signedIn,
    signOutOpen: false,
    onView: note("view"),
    onBroker: note("broker"),
    onTheme: note("theme"),
    onLocale: note("locale"),
    onCollapse: note("collapse"),
    onSignIn: note("signIn"),
    onReconnectSession: note("reconnect"),
    onReopenAuthorization: note("reopen"),
    onSignOutOpen: note("signOutOpen"),
    onSignOutConfirm: note("signOutConfirm"),
    ...change,
  };
  mounted = mount(<Shell {...props} />);
  return { m: mounted, calls };
}

describe("the application frame", () => {
  it("the account button signs in, reconnects a session without its user, or opens the sign-out dialog", () => {
    const cases: Array<[ShellAccount, string, string]> = [
      [{ ...signedIn, signedIn: false, email: null }, "Sign in", "signIn"],
      [{ ...signedIn, signedIn: false, email: null, sessionWithoutUser: true }, "Reconnect", "reconnect"],
      [signedIn, "Sign out", "signOutOpen:true"],
    ];
    for (const [account, label, call] of cases) {
      const { m, calls } = shell({ account });
      const button = m.$('[data-action="account"]') as HTMLButtonElement;
      expect(button.textContent).toBe(label);
      m.click(button);
      expect(calls).toEqual([call]);
      mounted!.unmount();
      mounted = null;
    }
    const busy = shell({ account: { ...signedIn, signedIn: false, busy: true } });
    expect((busy.m.$('[data-action="account"]') as HTMLButtonElement).disabled).toBe(true);
    expect(busy.m.$('[data-action="account"]').textContent).toBe("Waiting...");
  });

  it("the sign-out dialog focuses staying signed in and ignores Escape while it signs out", () => {
    const open = shell({ signOutOpen: true });
    expect(document.activeElement?.textContent).toBe("Stay signed in");
    expect(open.m.text()).toContain("This will sign out trader@example.com and disconnect the broker view on this computer.");
    open.m.key("Escape");
    expect(open.calls).toEqual(["signOutOpen:false"]);
    mounted!.unmount();
    const busy = shell({ signOutOpen: true, account: { ...signedIn, busy: true } });
    busy.m.key("Escape");
    expect(busy.calls).toEqual([]);
    expect(busy.m.$('[data-action="confirm-sign-out"]').textContent).toBe("Waiting...");
  });

  it("titles the page per view, hides the broker tabs on the simulation, and labels the sidebar toggle", () => {
    const { m, calls } = shell({ view: "brokers", locale: "zh-CN" });
    expect(m.$(".page-title").textContent).toBe("券商配置");
    expect(m.$(".sidebar-toggle").getAttribute("aria-label")).toBe("收起侧栏");
    m.click(".sidebar-toggle");
    m.click('[data-nav="audit"]');
    expect(calls).toEqual(["collapse:true", "view:audit"]);
    mounted!.unmount();
    // The eyebrow names the system the app runs on, never one it does not.
    for (const [platform, locale, eyebrow] of [
      ["linux", "en", "Local Linux execution boundary"],
      ["linux", "zh-CN", "本地 Linux 执行边界"],
      ["mac", "en", "Local Mac execution boundary"],
      ["unknown", "zh-CN", "本地 桌面 执行边界"],
    ] as const) {
      const one = shell({ platform, locale });
      expect(one.m.$(".eyebrow").textContent).toBe(eyebrow);
      mounted!.unmount();
    }
    const sim = shell({ view: "simulation", collapsed: true });
    expect(sim.m.$(".eyebrow").textContent).toBe("Independent of broker accounts");
    expect(sim.m.root.querySelector(".broker-tabs")).toBeNull();
    expect(sim.m.$(".sidebar-toggle").getAttribute("aria-label")).toBe("Expand sidebar");
  });

  it("while a browser sign-in waits, the code to compare shows whole in the sidebar and above the view, also with the sidebar collapsed", () => {
    const waiting: ShellAccount = {
      signedIn: false,
      email: null,
      sessionWithoutUser: false,
      busy: true,
      status: "Connection interrupted; still waiting for approval…",
      reopenUrl: "https://example.test/device",
      deviceCode: "E2QK-7MVD",
    };
    const open = shell({ account: waiting });
    expect(open.m.$$(".device-code").map((c) => c.textContent)).toEqual(["E2QK-7MVD", "E2QK-7MVD"]);
    expect(open.m.$(".user-text").classList.contains("user-text-wrap")).toBe(true);
    mounted!.unmount();
    const collapsed = shell({ account: waiting, collapsed: true });
    expect(collapsed.m.$$(".device-code").map((c) => c.textContent)).toEqual(["E2QK-7MVD"]);
    expect(collapsed.m.$('[data-part="device-code"]').textContent).toContain("Approve only if the browser page shows this same code.");
    mounted!.unmount();
    const done = shell({ account: { ...waiting, busy: false, deviceCode: null } });
    expect(done.m.root.querySelector(".device-code")).toBeNull();
  });
});
