import { describe, expect, it } from "vitest";
import type { ManagedGatewayConfig, ManagedGatewayCredentials, ManagedGatewayView } from "../../src/types/core";
import {
  GatewayPanel,
  INITIAL_PANEL,
  errorLine,
  fieldsLocked,
  mainButtonText,
  modesOffered,
  statusLine,
  withView,
  type GatewayCommands,
} from "../../src/views/gateway_panel_model";

function view(config: Partial<ManagedGatewayConfig> = {}, status: Partial<ManagedGatewayView["status"]> = {}, detectedPaths: string[] = []): ManagedGatewayView {
  return {
    config: { gatewayPath: "", mode: "paper", enabled: false, desiredRunning: false, credentialsSaved: false, acceptPaperNotice: false, ...config },
    status: { phase: "stopped", mode: "paper", port: 4002, readonlyVerified: false, apiSessionReady: false, checkedAt: 0, accountSuffix: null, ...status },
    detectedPaths,
  };
}

// A scripted core: each command answers from its queue (a view, or an Error to throw).
function scripted(answers: Partial<Record<keyof GatewayCommands, Array<ManagedGatewayView | Error>>>) {
  const calls: Array<{ name: string; args?: unknown }> = [];
  const next = (name: keyof GatewayCommands, args?: unknown) => {
    calls.push({ name, args });
    const answer = answers[name]?.shift();
    if (answer === undefined) return Promise.reject(new Error(`unexpected ${name}`));
    return answer instanceof Error ? Promise.reject(answer) : Promise.resolve(answer);
  };
  const commands: GatewayCommands = {
    status: () => next("status"),
    save: (settings: ManagedGatewayConfig, credentials: ManagedGatewayCredentials | null) => next("save", { settings, credentials }),
    start: () => next("start"),
    stop: () => next("stop"),
    openDownload: () => next("openDownload"),
  };
  return { commands, calls };
}

function panelWith(commands: GatewayCommands) {
  const ports: number[] = [];
  const events: string[] = [];
  const seen: boolean[] = [];
  const panel = new GatewayPanel(
    { commands, useManagedConnection: (port) => void ports.push(port), gatewayChanged: (change) => void events.push(change) },
    (state) => seen.push(state.busy),
  );
  return { panel, ports, events, seen };
}

describe("the managed-gateway panel", () => {
  it("fills the path once, and takes the stored mode when a path is stored", () => {
    let panel = withView(INITIAL_PANEL, view({}, {}, ["/opt/ibgateway", "/usr/local/ibgateway"]));
    expect([panel.path, panel.mode]).toEqual(["/opt/ibgateway", "paper"]);
    panel = withView({ ...panel, path: "/mine" }, view({}, {}, ["/opt/ibgateway"]));
    expect(panel.path).toBe("/mine");
    panel = withView({ ...panel, path: "" }, view({ gatewayPath: "/stored", mode: "live", acceptPaperNotice: true }));
    expect([panel.path, panel.mode, panel.acceptPaperNotice]).toEqual(["/stored", "live", true]);
    // The user's choice of mode stays while the stored path and mode do not change.
    panel = withView({ ...panel, mode: "paper" }, view({ gatewayPath: "/stored", mode: "live", acceptPaperNotice: true }));
    expect(panel.mode).toBe("paper");
  });

  it("shows the phase, the account suffix on the same line, and any other phase as one to check", () => {
    expect(statusLine(view({}, { phase: "ready", accountSuffix: "4321" }))).toBe("已连接 · 只读 · 账户尾号 4321");
    expect(statusLine(view({}, { phase: "stopped" }))).toBe("已停止");
    expect(statusLine(view({}, { phase: "halted_by_watchdog" }))).toBe("需要检查：halted_by_watchdog");
    // The English page writes the panel in English, phases and errors too; a code it does not know reads as it came.
    expect(statusLine(view({}, { phase: "ready", accountSuffix: "4321" }), "en")).toBe("Connected · read-only · account ending 4321");
    expect(statusLine(view({}, { phase: "halted_by_watchdog" }), "en")).toBe("Needs checking: halted_by_watchdog");
    expect(errorLine({ ...INITIAL_PANEL, error: "gateway_not_installed" }, "en")).toMatch(/^There is no IB Gateway at the chosen path/);
    expect(errorLine({ ...INITIAL_PANEL, error: "spawn failed: EACCES" }, "en")).toBe("spawn failed: EACCES");
    expect(mainButtonText({ ...INITIAL_PANEL, busy: true }, "en")).toBe("Working…");
  });

  it("offers only paper mode in a staging build", () => {
    expect(modesOffered("staging")).toEqual(["paper"]);
    expect(modesOffered("production")).toEqual(["paper", "live"]);
  });

  it("saves with null credentials when name and password are empty, then points the connection at the mode's port and starts", async () => {
    const rows: Array<{ name: string; fields: Partial<typeof INITIAL_PANEL>; credentials: unknown; port: number }> = [
      { name: "stored credentials", fields: { mode: "paper", totp: "only-a-secret" }, credentials: null, port: 4002 },
      {
        name: "new credentials, live",
        fields: { mode: "live", username: " me ", password: "pw", totp: "" },
        credentials: { username: " me ", password: "pw", totp: "" },
        port: 4001,
      },
      { name: "password only", fields: { password: "pw" }, credentials: { username: "", password: "pw", totp: "" }, port: 4002 },
    ];
    for (const row of rows) {
      const { commands, calls } = scripted({
        status: [view({ gatewayPath: "/opt/ibgateway", mode: "paper" })],
        save: [view({ gatewayPath: "/opt/ibgateway", enabled: true, credentialsSaved: true })],
        start: [view({ gatewayPath: "/opt/ibgateway", enabled: true, desiredRunning: true }, { phase: "starting" })],
      });
      const { panel, ports, events } = panelWith(commands);
      await panel.poll();
      panel.edit({ ...row.fields, acceptPaperNotice: true });
      await panel.toggle();
      expect(calls.map((c) => c.name), row.name).toEqual(["status", "save", "start"]);
      expect(calls[1]!.args, row.name).toEqual({
        settings: { gatewayPath: "/opt/ibgateway", mode: row.fields.mode ?? "paper", enabled: true, desiredRunning: false, credentialsSaved: false, acceptPaperNotice: true },
        credentials: row.credentials,
      });
      expect(ports, row.name).toEqual([row.port]);
      expect(events, row.name).toEqual(["started"]);
      const state = panel.current;
      expect([state.username, state.password, state.totp, state.busy, state.error], row.name).toEqual(["", "", "", false, ""]);
      expect(mainButtonText(state), row.name).toBe("停止自动管理");
      expect(fieldsLocked(state), row.name).toBe(true);
    }
  });

  it("stops the sequence at the first failure and shows the mapped text, keeping the typed credentials", async () => {
    const rows: Array<{ name: string; save: ManagedGatewayView | Error; start?: ManagedGatewayView | Error; error: string; calls: string[]; ports: number }> = [
      {
        name: "path not absolute",
        save: new Error("gateway_path_must_be_absolute"),
        error: "本机托管需要 IB Gateway 的绝对路径；若使用 WSL 或其他外部 Gateway，请保持托管停止并直接连接 127.0.0.1。",
        calls: ["status", "save"],
        ports: 0,
      },
      { name: "unknown code", save: new Error("credentials_required"), error: "credentials_required", calls: ["status", "save"], ports: 0 },
      {
        name: "start refused",
        save: view({ gatewayPath: "/opt/ibgateway", enabled: true, credentialsSaved: true }),
        start: new Error("external_gateway_running"),
        error: "已检测到外部 Gateway。为避免重复进程，本应用不会启动本机 Gateway；请直接使用上方连接按钮。",
        calls: ["status", "save", "start"],
        ports: 1,
      },
    ];
    for (const row of rows) {
      const { commands, calls } = scripted({ status: [view({ gatewayPath: "/opt/ibgateway" })], save: [row.save], start: row.start ? [row.start] : [] });
      const { panel, ports, events, seen } = panelWith(commands);
      await panel.poll();
      panel.edit({ username: "me", password: "pw" });
      await panel.toggle();
      expect(calls.map((c) => c.name), row.name).toEqual(row.calls);
      expect(errorLine(panel.current), row.name).toBe(row.error);
      expect(panel.current.busy, row.name).toBe(false);
      expect(seen.includes(true), row.name).toBe(true);
      expect(events, row.name).toEqual([]);
      expect(ports.length, row.name).toBe(row.ports);
      if (row.ports === 0) expect(panel.current.password, row.name).toBe("pw");
    }
  });

  it("stops a gateway that is meant to run", async () => {
    const { commands, calls } = scripted({
      status: [view({ gatewayPath: "/opt/ibgateway", enabled: true, desiredRunning: true }, { phase: "ready" })],
      stop: [view({ gatewayPath: "/opt/ibgateway", enabled: true })],
    });
    const { panel, events, ports } = panelWith(commands);
    await panel.poll();
    expect(mainButtonText(panel.current)).toBe("停止自动管理");
    await panel.toggle();
    expect(calls.map((c) => c.name)).toEqual(["status", "stop"]);
    expect(events).toEqual(["stopped"]);
    expect(ports).toEqual([]);
    expect(mainButtonText(panel.current)).toBe("保存并启动");
  });

  it("reads a machine without the managed gateway as unavailable, and keeps the last view on later failures", async () => {
    const { commands } = scripted({ status: [new Error("gateway_manager_unavailable")] });
    const { panel } = panelWith(commands);
    await panel.poll();
    expect([panel.current.view, panel.current.unavailable]).toEqual([null, true]);

    const other = scripted({ status: [new Error("something else")] });
    const second = panelWith(other.commands);
    await second.panel.poll();
    expect(second.panel.current.unavailable).toBe(false);

    const later = scripted({ status: [view({ gatewayPath: "/p" }, { phase: "ready" }), new Error("gateway_manager_unavailable")] });
    const third = panelWith(later.commands);
    await third.panel.poll();
    await third.panel.poll();
    expect(third.panel.current.view?.status.phase).toBe("ready");
    expect(third.panel.current.unavailable).toBe(false);
  });

  it("shows a failed download page as the error", async () => {
    const { commands } = scripted({ openDownload: [new Error("cannot open the browser")] });
    const { panel } = panelWith(commands);
    await panel.openDownload();
    expect(panel.current.error).toBe("cannot open the browser");
  });
});
