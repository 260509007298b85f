// A dense data table: columns say how to read a row; numbers align right.
import type { ComponentChildren } from "preact";

// A value that says nothing (absent, blank) is written "--", so an empty cell never reads as a
// layout fault or as zero.
export const NO_VALUE = "--";

function shown(value: ComponentChildren): ComponentChildren {
  if (value === null || value === undefined || value === false) return NO_VALUE;
  if (typeof value === "string" && value.trim() === "") return NO_VALUE;
  if (typeof value === "number" && !Number.isFinite(value)) return NO_VALUE;
  return value;
}

export interface Column<R> {
  key: string;
  label: ComponentChildren;
  numeric?: boolean;
  cell: (row: R) => ComponentChildren;
}

export function Table<R>(props: { columns: ReadonlyArray<Column<R>>; rows: readonly R[]; rowKey: (row: R) => string; empty?: ComponentChildren; name?: string }) {
  if (props.rows.length === 0 && props.empty !== undefined) return <p class="empty-note">{props.empty}</p>;
  return (
    <div class="table-wrap">
      <table class="table" data-table={props.name}>
        <thead>
          <tr>
            {props.columns.map((column) => (
              <th key={column.key} class={column.numeric ? "num" : undefined}>
                {column.label}
              </th>
            ))}
          </tr>
        </thead>
        <tbody>
          {props.rows.map((row) => (
            <tr key={props.rowKey(row)}>
              {props.columns.map((column) => (
                <td key={column.key} class={column.numeric ? "num" : undefined}>
                  {shown(column.cell(row))}
                </td>
              ))}
            </tr>
          ))}
        </tbody>
      </table>
    </div>
  );
}

// Label and value pairs, for facts and account figures.
export function Facts(props: { items: ReadonlyArray<readonly [ComponentChildren, ComponentChildren]>; class?: string }) {
  return (
    <dl class={`facts ${props.class ?? ""}`}>
      {props.items.map(([label, value], index) => (
        <div class="fact" key={index}>
          <dt>{label}</dt>
          <dd>{shown(value)}</dd>
        </div>
      ))}
    </dl>
  );
}
