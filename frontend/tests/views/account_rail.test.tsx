// @vitest-environment happy-dom
import { afterEach, describe, expect, it } from "vitest";
import { Workspace } from "../../src/views/workspace/workspace";
import { workspaceText } from "../../src/i18n";
import { fixtureModel, SNAPSHOT, recordingActions } from "./fixture";
import { mount, type Mounted } from "./dom";

let mounted: Mounted | null = null;
afterEach(() => {
  mounted?.unmount();
  mounted = null;
});

const ABSENT = { accruedCash: null, grossPositionValue: null, buyingPower: null, initialMarginRequirement: null, maintenanceMarginRequirement: null, excessLiquidity: null, cushion: null, dayTradesRemaining: "" };

function rail(locale: "en" | "zh-CN", snapshot: typeof SNAPSHOT) {
  mounted = mount(<Workspace model={fixtureModel(locale, { snapshot })} actions={recordingActions()} />);
  const w = workspaceText[locale];
  const fact = (label: string) => mounted!.$$('[data-part="account-rail"] .fact').find((f) => f.querySelector("dt")!.textContent === label)!.querySelector("dd")!.textContent;
  const shown = () => mounted!.click(mounted!.$(`[data-part="account-rail"] button[aria-label="${w.showFunds}"]`));
  return { w, fact, shown };
}

describe("the account rail", () => {
  it.each(["en", "zh-CN"] as const)("shows a value the broker did not give as --, never as 0, in %s", (locale) => {
    const { w, fact, shown } = rail(locale, { ...SNAPSHOT, ...ABSENT });
    // Hidden, the cushion hides with the amounts.
    expect(fact(w.cushion)).toBe("••••");
    expect(fact(w.buyingPower)).toBe("••••");
    shown();
    for (const label of [w.accruedCash, w.securitiesValue, w.buyingPower, w.excessLiquidity, w.initialMargin, w.maintenanceMargin, w.cushion, w.pdt]) expect(fact(label), label).toBe("--");
    // What the broker gave is shown as given.
    expect(fact(w.netLiquidation)).toBe("$250,000");
    expect(mounted!.$('[data-part="account-rail"]').textContent).not.toMatch(/\$0(?![\d,])/);
  });

  it("shows the values the broker gave, a 0 it gave included", () => {
    const { w, fact, shown } = rail("en", { ...SNAPSHOT, buyingPower: 0, cushion: 0 });
    shown();
    expect(fact(w.buyingPower)).toBe("$0");
    expect(fact(w.cushion)).toBe("0.0%");
    expect(fact(w.excessLiquidity)).toBe("$208,000");
  });
});
