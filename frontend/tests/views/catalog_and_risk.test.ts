import { describe, expect, it } from "vitest";
import type { Gate } from "../../src/domain/gates/gates";
import {
  accessWord,
  difficultyWord,
  environmentWord,
  holdingCard,
  marketLabel,
  onePercent,
  researchCurves,
  researchPoints,
  riskLevelWord,
  searchCatalog,
  statusWord,
  twoDecimals,
  updatedText,
} from "../../src/views/catalog_model";
import { groupGates } from "../../src/views/risk_settings";
import type { CatalogStrategy } from "../../src/types/service";

describe("catalog words and figures", () => {
  it("name the markets, and show a missing figure as --", () => {
    const rows: Array<[string, "en" | "zh-CN", string]> = [
      ["US_ETF", "en", "US ETF"],
      ["US_ETF", "zh-CN", "美股 ETF"],
      ["CN_ETF", "en", "China ETF"],
      ["CN_ETF", "zh-CN", "A 股 ETF"],
      ["HK_BIG_CAP", "en", "HK BIG CAP"],
      ["toString", "en", "toString"],
    ];
    for (const [market, locale, text] of rows) expect(marketLabel(market, locale), `${market} ${locale}`).toBe(text);
    expect([onePercent(0.1234), onePercent(-0.2061), onePercent(undefined), onePercent(null), onePercent(Number.NaN)]).toEqual(["12.3%", "-20.6%", "--", "--", "--"]);
    expect([twoDecimals(1.234), twoDecimals("1.2")]).toEqual(["1.23", "--"]);
  });

  it("writes every word the service sends in the page's language, and an unknown word as it came", () => {
    const rows: Array<[(value: unknown, locale: "en" | "zh-CN") => string, unknown, string, string]> = [
      [riskLevelWord, "medium", "Medium", "中"],
      [riskLevelWord, "Low", "Low", "低"],
      [riskLevelWord, "high", "High", "高"],
      [riskLevelWord, 3, "3", "3"],
      [difficultyWord, "easy", "Beginner", "入门"],
      [difficultyWord, "Beginner", "Beginner", "入门"],
      [difficultyWord, "intermediate", "Intermediate", "中等"],
      [difficultyWord, "advanced", "Advanced", "进阶"],
      [statusWord, "live", "Live", "运行中"],
      [statusWord, "published", "Published", "已发布"],
      [statusWord, "stale", "Update pending", "待更新"],
      [statusWord, "disabled", "Disabled", "已停用"],
      [accessWord, "member", "Member", "会员"],
      [accessWord, "public", "Public", "公开"],
      [environmentWord, "live", "Live", "实盘"],
      [environmentWord, "paper", "Paper", "模拟盘"],
      // Unknown, or nothing at all.
      [difficultyWord, "expert", "expert", "expert"],
      [statusWord, "toString", "toString", "toString"],
      [riskLevelWord, null, "--", "--"],
      [statusWord, " ", "--", "--"],
    ];
    for (const [word, value, en, zh] of rows) {
      expect(word(value, "en"), `${String(value)} en`).toBe(en);
      expect(word(value, "zh-CN"), `${String(value)} zh`).toBe(zh);
    }
    expect(updatedText("2026-12-21T14:40:15.730Z", "en")).toBe("Dec 21, 09:40 ET");
    expect(updatedText("2026-12-21T14:40:15.730Z", "zh-CN")).toBe("12月21日 09:40 ET");
    expect([updatedText("soon", "en"), updatedText(undefined, "en")]).toEqual(["soon", "--"]);
  });

  it("searches name, id, market and summary", () => {
    const list = [
      { id: "alpha", name: "Alpha Momentum", market: "US_ETF", summary: "Trend following" },
      { id: "beta", name: "Beta Rotation", market: "US", summary: null },
    ] as unknown as CatalogStrategy[];
    const rows: Array<[string, string[]]> = [["trend", ["alpha"]], ["BETA", ["beta"]], ["us_", ["alpha"]], ["", ["alpha", "beta"]], ["zzz", []]];
    for (const [query, ids] of rows) expect(searchCatalog(list, query).map((s) => s.id), query).toEqual(ids);
  });

  it("label a holding by its only position or its selected asset, without a trailing weight", () => {
    expect(holdingCard({ date: "2026-12-12", positions: [{ asset: "SPY", weight: 1 }] })).toEqual({ asset: "SPY", date: "2026-12-12", positions: [{ asset: "SPY", weight: 1 }] });
    const several = holdingCard({
      selectedAsset: "Growth basket 60%",
      positions: [
        { asset: "QQQ", weight: 0.4 },
        { asset: "SPY", weight: 0.3 },
        { asset: "IWM", weight: 0.2 },
        { asset: "TLT", weight: 0.1 },
      ],
    });
    expect(several?.asset).toBe("Growth basket");
    expect(several?.positions.map((p) => p.asset)).toEqual(["QQQ", "SPY", "IWM"]);
    expect(holdingCard(null)).toBeNull();
    expect(holdingCard({ positions: [] })).toBeNull();
  });

  it("chart net value and benchmark as returns from their first values, and the drawdown from the running peak", () => {
    const points = researchPoints([
      { date: "2026-01-02", equityValue: 100, benchmarkValue: null },
      { date: "2026-01-05", equityValue: 120, benchmarkValue: 50 },
      { date: "2026-01-06", equityValue: 90, benchmarkValue: 55 },
      { date: "bad", equityValue: -1 },
    ]);
    const curves = researchCurves(points);
    expect(curves.dates).toEqual(["2026-01-02", "2026-01-05", "2026-01-06"]);
    expect(curves.strategy).toEqual([0, 0.19999999999999996, -0.09999999999999998]);
    expect(curves.benchmark).toEqual([null, 0, 0.10000000000000009]);
    expect(curves.drawdown).toEqual([0, 0, -0.25]);
  });
});

describe("the risk view's gates", () => {
  const gate = (id: Gate["id"], status: Gate["status"]): Gate => ({ id, label: id, status, detail: "" });
  it("separate what blocks, what is checked again before submission, and what passed", () => {
    const gates = [gate("auth", "fail"), gate("signal", "fail"), gate("quotes", "warn"), gate("cash", "warn"), gate("broker", "pass"), gate("market", "pass"), gate("notional", "warn")];
    const { blocking, automatic, passed } = groupGates(gates);
    expect(blocking.map((g) => g.id)).toEqual(["auth"]);
    expect(automatic.map((g) => g.id)).toEqual(["signal", "quotes", "cash"]);
    expect(passed.map((g) => g.id)).toEqual(["broker", "market"]);
  });
});
