// The quit confirmation the tray's Quit item asks for: closing the window never quits, only this.
import { useEffect, useRef } from "preact/hooks";
import { useWhileShown } from "../ui/shown";
import type { Automation, AutomationView } from "../automation";
import type { Locale } from "../i18n/locale";

const TEXTS = {
  title: { "zh-CN": "退出并停止自动交易？", en: "Quit and stop automatic trading?" },
  line: { "zh-CN": "客户端将完全退出", en: "The desktop app will fully quit" },
  detail: {
    "zh-CN": "退出后，所有自动交易将立即停止，直到重新打开 Ventorel。",
    en: "Quitting immediately stops all automatic trading until Ventorel is opened again.",
  },
  note: {
    "zh-CN": "关闭窗口不会退出；只有确认此操作才会停止后台调度器。",
    en: "Closing the window does not quit; only confirming this action stops the background scheduler.",
  },
  keep: { "zh-CN": "继续后台运行", en: "Keep running" },
  close: { "zh-CN": "继续后台运行", en: "Keep running in background" },
  quit: { "zh-CN": "退出并停止自动交易", en: "Quit and stop automatic trading" },
} as const;

export function useAutomation(automation: Automation): AutomationView {
  return useWhileShown(() => automation.view, (changed) => automation.subscribe(changed), [automation]);
}

export function QuitDialog({ automation, locale }: { automation: Automation; locale: Locale }) {
  const view = useAutomation(automation);
  const keep = useRef<HTMLButtonElement>(null);
  useEffect(() => {
    if (view.quitDialogOpen) keep.current?.focus();
  }, [view.quitDialogOpen]);
  if (!view.quitDialogOpen) return null;
  const t = (key: keyof typeof TEXTS) => TEXTS[key][locale];
  return (
    <div class="dialog-overlay" onKeyDown={(event) => event.key === "Escape" && automation.closeQuitDialog()}>
      <div class="dialog quit-dialog" role="alertdialog" aria-modal="true" aria-labelledby="quit-title">
        <header class="dialog-header">
          <h2 id="quit-title">{t("title")}</h2>
          <button type="button" class="dialog-close" aria-label={t("close")} onClick={() => automation.closeQuitDialog()}>
            ×
          </button>
        </header>
        <p class="quit-line">{t("line")}</p>
        <p>{t("detail")}</p>
        <p class="dialog-note">{t("note")}</p>
        <footer class="dialog-actions">
          <button type="button" class="keep-running" ref={keep} onClick={() => automation.closeQuitDialog()}>
            {t("keep")}
          </button>
          <button type="button" class="quit-app destructive" onClick={() => void automation.confirmQuit()}>
            {t("quit")}
          </button>
        </footer>
      </div>
    </div>
  );
}
