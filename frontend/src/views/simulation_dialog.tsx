// The choice of broker when more than one is connected as a simulated mix is applied.
import type { BrokerType } from "../domain/broker";
import { BROKER_LABELS } from "../domain/simulation";
import type { Locale } from "../i18n";
import { portfolioApplyText } from "../i18n/local_views";
import { Button, Dialog } from "../ui";

export function BrokerChoiceDialog(props: {
  locale: Locale;
  brokers: ReadonlyArray<{ broker: BrokerType; ready: boolean }>;
  onChoose(broker: BrokerType): void;
  onClose(): void;
}) {
  const t = portfolioApplyText[props.locale];
  return (
    <Dialog name="broker-choice" title={t.chooseTitle} subtitle={t.chooseSubtitle} onClose={props.onClose} footer={<Button onClick={props.onClose}>{t.cancel}</Button>}>
      <p>{t.chooseDetail}</p>
      <div class="choice-list">
        {props.brokers.map(({ broker, ready }) => (
          <Button key={broker} kind="secondary" data-name={`choose-${broker}`} onClick={() => props.onChoose(broker)}>
            <strong>{BROKER_LABELS[broker]}</strong> <span>{ready ? t.accountReady : t.accountLoading}</span>
          </Button>
        ))}
      </div>
    </Dialog>
  );
}
