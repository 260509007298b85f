// @vitest-environment happy-dom
import { afterEach, describe, expect, it } from "vitest";
import { Facts, Table } from "../../src/ui";
import { mount, type Mounted } from "./dom";

let mounted: Mounted | null = null;
afterEach(() => {
  mounted?.unmount();
  mounted = null;
});

describe("tables and facts", () => {
  it("write -- for a value that is absent, blank or not a number, and keep a real zero", () => {
    const rows = [{ id: "a", v: undefined as unknown }, { id: "b", v: "" }, { id: "c", v: Number.NaN }, { id: "d", v: 0 }, { id: "e", v: "ARCA" }];
    mounted = mount(<Table name="t" rows={rows} rowKey={(r) => r.id} columns={[{ key: "v", label: "V", cell: (r) => r.v as string }]} />);
    expect(mounted.$$("tbody td").map((td) => td.textContent)).toEqual(["--", "--", "--", "0", "ARCA"]);
    mounted.unmount();
    mounted = mount(<Facts items={[["Account type", ""], ["Day trades left", null], ["Cushion", "83.0%"]]} />);
    expect(mounted.$$("dd").map((dd) => dd.textContent)).toEqual(["--", "--", "83.0%"]);
  });
});
