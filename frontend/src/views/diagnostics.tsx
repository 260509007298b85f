// Support and diagnostics: the audit events by day, the export of every event and intent, and
// the clearing of finished run records.
import { useState } from "preact/hooks";
import type { ExecutionIntent } from "../domain/intents";
import { appText, intentStatusText, type Locale } from "../i18n";
import { diagnosticsText } from "../i18n/local_views";
import type { AuditEvent } from "../state/local_state";
import { Button, Segmented} from "../ui";
import {
  LEVEL_FILTERS,
  SHOWN_EVENTS,
  diagnosticsExport,
  eventText,
  eventTime,
  groupEvents,
  matchingEvents,
  type DiagnosticsFile,
  type LevelFilter,
} from "./diagnostics_model";
import "./local_views.css";

export interface DiagnosticsProps {
  locale: Locale;
  events: readonly AuditEvent[];
  intents: readonly ExecutionIntent[];
  now(): number;
  resetLocalRunState(): void;
  // Hands the file to the web view's download; tests replace it.
  download?: (file: DiagnosticsFile) => void;
}

// The web view's own download: the desktop shell saves it under the user's Downloads folder.
export function downloadFile(file: DiagnosticsFile): void {
  const url = URL.createObjectURL(new Blob([file.text], { type: "application/json" }));
  const link = document.createElement("a");
  link.href = url;
  link.download = file.name;
  document.body.appendChild(link);
  link.click();
  link.remove();
  setTimeout(() => URL.revokeObjectURL(url), 0);
}

export function DiagnosticsView(props: DiagnosticsProps) {
  const t = diagnosticsText[props.locale];
  const app = appText[props.locale];
  const [level, setLevel] = useState<LevelFilter>("all");
  const [query, setQuery] = useState("");
  const filtering = level !== "all" || query.trim() !== "";
  // Each event in the page's language when its text was kept with its facts.
  const events = props.events.map((e) => ({ ...e, message: eventText(e, props.locale) }));
  const matches = matchingEvents(events, { level, query });
  const shown = matches.slice(0, SHOWN_EVENTS);
  const groups = groupEvents(shown, props.locale);
  const statuses = intentStatusText[props.locale] as Record<string, string>;

  return (
    <div class="local-view diagnostics" data-view="audit">
      <section class="panel events-panel">
        <header class="panel-head">
          <h2 class="panel-title">{t.title}</h2>
          <div class="panel-tools">
            <Button small data-name="exportReport" onClick={() => (props.download ?? downloadFile)(diagnosticsExport(props.now(), props.events, props.intents))}>
              {t.exportReport}
            </Button>
            <Button small kind="danger" data-name="clearIntents" onClick={props.resetLocalRunState}>
              {app.review.clearIntents}
            </Button>
          </div>
        </header>
        <div class="event-filters">
          <Segmented label={t.search} value={level} onChange={setLevel} options={LEVEL_FILTERS.map((value) => ({ value, label: t.levels[value] }))} />
          <input class="input" name="eventSearch" type="search" placeholder={t.search} value={query} onInput={(e) => setQuery((e.currentTarget as HTMLInputElement).value)} />
        </div>
        <p class="panel-note" data-note="events">
          {t.note(shown.length, props.events.length)}
        </p>
        {groups.length === 0 ? (
          <p class="empty-note">{t.noMatches}</p>
        ) : (
          groups.map((group, index) => (
            <details key={`${group.day}-${index}`} class="event-day" open={filtering || index === 0}>
              <summary>{group.label}</summary>
              <ul class="event-list">
                {group.events.map((event) => (
                  <li key={event.id} class={`event event-${event.level}`} data-level={event.level}>
                    <time>{eventTime(event.at, props.locale)}</time>
                    <span class="event-message">{event.message}</span>
                  </li>
                ))}
              </ul>
            </details>
          ))
        )}
      </section>
      <aside class="panel intents-panel">
        <h2 class="panel-title">{app.review.localIntents}</h2>
        {props.intents.length === 0 ? (
          <p class="empty-note">{app.review.noLocalIntents}</p>
        ) : (
          <ul class="intent-list">
            {props.intents.map((intent) => (
              <li key={intent.id} class="intent-row" data-status={intent.status}>
                <code class="intent-id">{intent.id}</code>
                <span class="intent-status">{statuses[intent.status] ?? intent.status}</span>
                <span class="intent-signal">{intent.signalId}</span>
              </li>
            ))}
          </ul>
        )}
      </aside>
    </div>
  );
}
