// The quit confirmation the tray's Quit item asks for: closing the window never quits, only this.
import type { Automation } from "../automation";
import { shellText, type Locale } from "../i18n";
import { Button, Dialog } from "../ui";
import { useAutomationView } from "../ui/store_hooks";

export interface QuitDialogProps {
  locale: Locale;
  onKeepRunning: () => void;
  onQuit: () => void;
}

// Keep running is the default: a stray Enter or Escape leaves automatic trading on.
export function QuitDialogView(props: QuitDialogProps) {
  const t = shellText[props.locale].quit;
  return (
    <Dialog
      name="quit"
      role="alertdialog"
      class="quit-dialog"
      title={t.title}
      subtitle={t.line}
      closeLabel={t.close}
      onClose={props.onKeepRunning}
      footer={
        <>
          <Button class="keep-running" data-autofocus onClick={props.onKeepRunning}>
            {t.keep}
          </Button>
          <Button kind="danger" class="quit-app" onClick={props.onQuit}>
            {t.confirm}
          </Button>
        </>
      }
    >
      <p>{t.detail}</p>
      <p class="muted">{t.note}</p>
    </Dialog>
  );
}

export function QuitDialog({ automation, locale }: { automation: Automation; locale: Locale }) {
  const view = useAutomationView(automation);
  if (!view.quitDialogOpen) return null;
  return <QuitDialogView locale={locale} onKeepRunning={() => automation.closeQuitDialog()} onQuit={() => void automation.confirmQuit()} />;
}
