// Every command of the native core with its arguments and its result: the one place that names
// them. `call` is the typed way in; the bridge below it stays untyped.
import type {
  ExecutionAuditSnapshot,
  IbkrExecutionProgress,
  IbkrExecutionReceipt,
  IbkrExecutionRequest,
  IbkrOrderReconciliationRequest,
  IbkrSnapshot,
  BrokerOrderReconciliation,
  LongbridgeExecutionProgress,
  LongbridgeExecutionReceipt,
  LongbridgeOrderReconciliation,
  LongbridgeOrderReconciliationRequest,
  LongbridgeSnapshot,
  ManagedGatewayConfig,
  ManagedGatewayCredentials,
  ManagedGatewayView,
} from "../types/core";
import { invoke, type ChannelRef } from "./bridge";

type None = Record<string, never>;

export interface Commands {
  ibkr_read_snapshot: {
    args: { host: string; port: number; clientId: number; account?: string | null; quoteSymbols: string[] };
    result: IbkrSnapshot;
  };
  ibkr_execute_plan: { args: { request: IbkrExecutionRequest; onProgress: ChannelRef<IbkrExecutionProgress> }; result: IbkrExecutionReceipt };
  ibkr_reconcile_orders: { args: { request: IbkrOrderReconciliationRequest }; result: BrokerOrderReconciliation[] };
  longbridge_connect: { args: { quoteSymbols: string[] }; result: LongbridgeSnapshot };
  longbridge_read_snapshot: { args: { quoteSymbols: string[] }; result: LongbridgeSnapshot };
  longbridge_execute_plan: {
    args: { request: IbkrExecutionRequest; onProgress: ChannelRef<LongbridgeExecutionProgress> };
    result: LongbridgeExecutionReceipt;
  };
  longbridge_reconcile_orders: {
    args: { request: LongbridgeOrderReconciliationRequest };
    result: LongbridgeOrderReconciliation[];
  };
  longbridge_disconnect: { args: None; result: null };
  longbridge_forget_authorization: { args: None; result: null };
  open_desktop_auth_url: { args: { url: string }; result: null };
  update_background_status: { args: { status: string }; result: null };
  confirm_explicit_quit: { args: None; result: null };
  write_execution_audit_snapshot: { args: { snapshot: ExecutionAuditSnapshot }; result: null };
  clear_desktop_session: { args: None; result: null };
  save_desktop_session: { args: { session: string }; result: null };
  load_desktop_session: { args: None; result: string | null };
  managed_gateway_save: {
    args: { settings: ManagedGatewayConfig; credentials?: ManagedGatewayCredentials | null };
    result: ManagedGatewayView;
  };
  managed_gateway_start: { args: None; result: ManagedGatewayView };
  managed_gateway_stop: { args: None; result: ManagedGatewayView };
  managed_gateway_status: { args: None; result: ManagedGatewayView };
  open_ibkr_gateway_download: { args: None; result: null };
}

export type CommandName = keyof Commands;
export type CommandArgs<C extends CommandName> = Commands[C]["args"];
export type CommandResult<C extends CommandName> = Commands[C]["result"];

// The commands that take no arguments may be called without an argument object.
type ArgsParam<C extends CommandName> = None extends CommandArgs<C> ? [args?: CommandArgs<C>] : [args: CommandArgs<C>];

export function call<C extends CommandName>(name: C, ...args: ArgsParam<C>): Promise<CommandResult<C>> {
  return invoke<CommandResult<C>>(name, (args[0] ?? {}) as Record<string, unknown>);
}

// The names in the order of the core's table; kept beside the map so a name missing from either
// fails the type check below.
export const COMMAND_NAMES = [
  "ibkr_read_snapshot",
  "ibkr_execute_plan",
  "ibkr_reconcile_orders",
  "longbridge_connect",
  "longbridge_read_snapshot",
  "longbridge_execute_plan",
  "longbridge_reconcile_orders",
  "longbridge_disconnect",
  "longbridge_forget_authorization",
  "open_desktop_auth_url",
  "update_background_status",
  "confirm_explicit_quit",
  "write_execution_audit_snapshot",
  "clear_desktop_session",
  "save_desktop_session",
  "load_desktop_session",
  "managed_gateway_save",
  "managed_gateway_start",
  "managed_gateway_stop",
  "managed_gateway_status",
  "open_ibkr_gateway_download",
] as const satisfies readonly CommandName[];

type Missing = Exclude<CommandName, (typeof COMMAND_NAMES)[number]>;
const everyCommandListed: [Missing] extends [never] ? true : Missing = true;
void everyCommandListed;
