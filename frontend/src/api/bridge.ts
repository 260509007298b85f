// The page's only path to the native core: named commands with JSON arguments and results,
// progress channels for the calls that report progress, and the core's named events. It talks to
// the bridge object the desktop shell injects before the page runs (window.__VRL_IPC__).

export type AppEvent =
  | "vrl://native-schedule-tick"
  | "vrl://app-backgrounded"
  | "vrl://app-lifecycle"
  | "vrl://quit-confirmation-requested";

// A progress channel as it travels inside a call's arguments; T is the message it carries (a
// type only: the command map ties each command's channel to its progress record).
export interface ChannelRef<T = unknown> {
  readonly __vrlChannel: number;
  readonly __message?: (message: T) => void;
}

// What the shell injects (the shape every shell's bridge script provides).
export interface NativeBridge {
  invoke(name: string, args: object): Promise<unknown>;
  createChannel(onMessage: (message: unknown) => void): ChannelRef;
  listen(event: string, handler: (payload: unknown) => void): () => void;
  notify(title: string, body: string): void;
}

declare global {
  interface Window {
    __VRL_IPC__?: NativeBridge;
  }
}

export const BRIDGE_UNAVAILABLE = "Desktop bridge is not available";

// A command's failure: `message` is the core's error text, unchanged.
export class CommandError extends Error {
  readonly command: string;
  constructor(command: string, text: string) {
    super(text);
    this.name = "CommandError";
    this.command = command;
  }
}

// The text of any failure a command call produced.
export function errorText(error: unknown): string {
  if (error instanceof Error) return error.message;
  return typeof error === "string" ? error : String(error);
}

function native(): NativeBridge | undefined {
  return typeof window === "undefined" ? undefined : window.__VRL_IPC__;
}

export function isDesktop(): boolean {
  return native() !== undefined;
}

// The transport of one command. The command map (`commands.ts`) is its only caller and types
// each command's name, arguments and result.
export async function invoke<T = unknown>(name: string, args: Record<string, unknown> = {}): Promise<T> {
  const bridge = native();
  if (!bridge) throw new CommandError(name, BRIDGE_UNAVAILABLE);
  try {
    return (await bridge.invoke(name, args)) as T;
  } catch (error) {
    throw new CommandError(name, errorText(error));
  }
}

// A channel for one call: pass the returned reference among that call's arguments. Every message
// arrives before the call's result.
export function channel<T>(onMessage: (message: T) => void): ChannelRef<T> {
  const bridge = native();
  if (!bridge) throw new CommandError("channel", BRIDGE_UNAVAILABLE);
  return bridge.createChannel((message) => onMessage(message as T));
}

// Listens to one of the core's events; returns the function that stops listening. Outside the
// desktop shell there are no events and the returned function does nothing.
export function listen<T>(event: AppEvent, handler: (payload: T) => void): () => void {
  const bridge = native();
  if (!bridge) return () => {};
  return bridge.listen(event, (payload) => handler(payload as T));
}

// A desktop notification through the shell (used by the notification module only).
export function notify(title: string, body: string): void {
  const bridge = native();
  if (!bridge) throw new Error(BRIDGE_UNAVAILABLE);
  bridge.notify(title, body);
}
