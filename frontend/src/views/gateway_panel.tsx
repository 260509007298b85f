// The managed-gateway panel inside the Interactive Brokers card. It polls the status while shown
// and drives save-and-start and stop through the commands it is handed.
import { useEffect, useMemo, useState } from "preact/hooks";
import type { Locale } from "../i18n";
import { gatewayPanelText } from "../i18n/local_views";
import { Button, Field, Notice, Select } from "../ui";
import { isShown, onShownChange } from "../ui/shown";
import {
  GATEWAY_POLL_MS,
  GatewayPanel,
  INITIAL_PANEL,
  fieldsLocked,
  errorLine,
  mainButtonText,
  modesOffered,
  statusLine,
  type GatewayPanelState,
  type PanelEffects,
} from "./gateway_panel_model";

export interface GatewayPanelProps {
  locale: Locale;
  buildChannel: string;
  effects: PanelEffects;
}

function value(event: Event): string {
  return (event.currentTarget as HTMLInputElement).value;
}

export function ManagedGatewayPanel(props: GatewayPanelProps) {
  const [state, setState] = useState<GatewayPanelState>(INITIAL_PANEL);
  const panel = useMemo(() => new GatewayPanel(props.effects, setState), [props.effects]);
  // Read at once and every few seconds while the window is shown; nobody reads it hidden.
  useEffect(() => {
    let timer: ReturnType<typeof setInterval> | null = null;
    const follow = (shown: boolean) => {
      if (shown && timer === null) {
        void panel.poll();
        timer = setInterval(() => void panel.poll(), GATEWAY_POLL_MS);
      } else if (!shown && timer !== null) {
        clearInterval(timer);
        timer = null;
      }
    };
    follow(isShown());
    const stop = onShownChange(follow);
    return () => {
      stop();
      if (timer !== null) clearInterval(timer);
    };
  }, [panel]);
  const W = gatewayPanelText[props.locale];

  if (state.view === null) {
    if (!state.unavailable) return null;
    return (
      <section class="gateway-panel" data-gateway="unavailable">
        <h3 class="gateway-title">{W.title}</h3>
        <Notice kind="info" name="gateway-unavailable">
          {W.unavailable}
        </Notice>
      </section>
    );
  }

  const locked = fieldsLocked(state);
  const modes = modesOffered(props.buildChannel).map((mode) => ({ value: mode, label: mode === "live" ? W.modeLive : W.modePaper }));
  return (
    <details class="gateway-panel" data-gateway={state.view.config.desiredRunning ? "running" : "stopped"} open>
      <summary class="gateway-title">{W.title}</summary>
      <p class="gateway-text">
        <strong>{W.externalLead}</strong>
        {W.externalDetail}
      </p>
      <p class="gateway-text">{W.credentialsNote}</p>
      <div class="gateway-fields">
        <Field label={W.mode}>
          <Select name="gatewayMode" label={W.mode} value={state.mode} options={modes} disabled={locked} onChange={(mode) => panel.edit({ mode: mode === "live" ? "live" : "paper" })} />
        </Field>
        <Field label={W.path}>
          <input class="input" name="gatewayPath" value={state.path} placeholder={W.pathPlaceholder} disabled={locked} onInput={(e) => panel.edit({ path: value(e) })} />
        </Field>
        <Field label={W.username}>
          <input class="input"
            name="gatewayUsername"
            autocomplete="off"
            value={state.username}
            placeholder={state.view.config.credentialsSaved ? W.usernameSaved : W.usernamePlaceholder}
            disabled={locked}
            onInput={(e) => panel.edit({ username: value(e) })}
          />
        </Field>
        <Field label={W.password}>
          <input class="input" type="password" name="gatewayPassword" autocomplete="new-password" value={state.password} disabled={locked} onInput={(e) => panel.edit({ password: value(e) })} />
        </Field>
        <Field label={W.totp}>
          <input class="input" type="password" name="gatewayTotp" autocomplete="off" value={state.totp} disabled={locked} onInput={(e) => panel.edit({ totp: value(e) })} />
        </Field>
        {state.mode === "paper" && (
          <label class="check">
            <input
              type="checkbox"
              name="gatewayPaperNotice"
              checked={state.acceptPaperNotice}
              disabled={locked}
              onChange={(e) => panel.edit({ acceptPaperNotice: (e.currentTarget as HTMLInputElement).checked })}
            />
            <span>{W.paperNotice}</span>
          </label>
        )}
      </div>
      <p class="gateway-status" data-phase={state.view.status.phase}>
        {statusLine(state.view, props.locale)}
      </p>
      {state.error !== "" && (
        <p class="gateway-error" role="alert">
          {errorLine(state, props.locale)}
        </p>
      )}
      <div class="gateway-actions">
        <Button kind={state.view.config.desiredRunning ? "danger" : "primary"} data-name="gatewayMain" disabled={state.busy} onClick={() => void panel.toggle()}>
          {mainButtonText(state, props.locale)}
        </Button>
        <Button kind="ghost" data-name="gatewayDownload" onClick={() => void panel.openDownload()}>
          {W.download}
        </Button>
      </div>
      <p class="gateway-hint">{W.hint}</p>
    </details>
  );
}
