// The desktop notification module: a separate script of the page, loaded the first time a
// notification is to be sent, and only inside the desktop shell.

// What the module needs from the desktop shell; the bridge supplies it.
export interface NotificationShell {
  // Whether the page runs inside the desktop shell. Our shell shows every notification the page
  // asks for, so inside it the shell's own answer to "is permission granted" is yes.
  inShell(): boolean;
  notify(title: string, body: string): void;
}

// The web view's notification permission (window.Notification), where it has one.
export interface PagePermission {
  readonly permission: string;
  requestPermission(): Promise<string>;
}

export interface NotificationOperations {
  isPermissionGranted(): Promise<boolean>;
  requestPermission(): Promise<string>;
  sendNotification(options: { title: string; body: string }): void;
}

function pagePermission(): PagePermission | null {
  const api = (globalThis as { Notification?: PagePermission }).Notification;
  return api && typeof api.requestPermission === "function" ? api : null;
}

// The page's permission is read at every call: the user may decide it at any time.
export function notificationModule(
  shell: NotificationShell,
  page: () => PagePermission | null = pagePermission,
): NotificationOperations {
  return {
    // A permission the page already decided ("granted" or "denied") wins; else the shell answers.
    async isPermissionGranted() {
      const decided = page()?.permission;
      if (decided === "granted" || decided === "denied") return decided === "granted";
      return shell.inShell();
    },
    async requestPermission() {
      if (!shell.inShell()) return "denied";
      const api = page();
      return api ? api.requestPermission() : "granted";
    },
    sendNotification({ title, body }) {
      shell.notify(title, body);
    },
  };
}
