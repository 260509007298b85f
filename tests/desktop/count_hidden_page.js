// A page script for gtk_automatic_run_e2e.sh (MEASURE_PAGE_COUNTS): once the automatic run is over
// ("vrl-e2e-done"), it counts what the hidden page does and reports it once a minute through the
// tray's tooltip, which the state log records (not a test). Per minute: account snapshots applied,
// scheduler ticks, JSON.stringify and JSON.parse calls with their characters (the bridge's own
// messages included), local storage writes with their characters, timers made, store and view
// changes, DOM mutations (renders of the hidden window), commands sent, and the milliseconds spent
// applying snapshots, in the composer's change and in scheduler ticks (the engine's clock rounds).
(() => {
  const ipc = window.__VRL_IPC__;
  const zero = () => ({ reads: 0, ticks: 0, stringify: 0, stringified: 0, parse: 0, parsed: 0, stored: 0, storedChars: 0, timers: 0, store: 0, views: 0, mutations: 0, apply: 0, changed: 0, tick: 0, commands: {} });
  let counts = zero();
  let own = false;
  const count = (change) => {
    if (!own) change(counts);
  };
  const start = () => {
    const { store, automation } = window.__VRL_TEST_AUTOMATION__;
    const stringify = JSON.stringify;
    const parse = JSON.parse;
    JSON.stringify = function (value, replacer, space) {
      const text = stringify.call(JSON, value, replacer, space);
      count((c) => {
        c.stringify += 1;
        c.stringified += text ? text.length : 0;
        // The bridge's calls: { name, args }.
        if (value && typeof value === "object" && typeof value.name === "string" && "args" in value) c.commands[value.name] = (c.commands[value.name] || 0) + 1;
      });
      return text;
    };
    JSON.parse = function (text, reviver) {
      count((c) => {
        c.parse += 1;
        c.parsed += String(text).length;
      });
      return parse.call(JSON, text, reviver);
    };
    const setItem = Storage.prototype.setItem;
    Storage.prototype.setItem = function (key, value) {
      count((c) => {
        c.stored += 1;
        c.storedChars += String(value).length;
      });
      return setItem.call(this, key, value);
    };
    const setTimeout = window.setTimeout;
    const setInterval = window.setInterval;
    window.setTimeout = function (handler, ms) {
      count((c) => (c.timers += 1));
      return setTimeout.call(window, handler, ms);
    };
    window.setInterval = function (handler, ms) {
      count((c) => (c.timers += 1));
      return setInterval.call(window, handler, ms);
    };
    store.subscribe(() => count((c) => (c.store += 1)));
    automation.subscribe(() => count((c) => (c.views += 1)));
    new MutationObserver((list) => count((c) => (c.mutations += list.length))).observe(document.documentElement, { subtree: true, childList: true, attributes: true, characterData: true });
    const timed = (target, name, field, before) => {
      const original = target[name];
      target[name] = function (...args) {
        if (before) count(before);
        const at = performance.now();
        try {
          return original.apply(this, args);
        } finally {
          const spent = performance.now() - at;
          count((c) => (c[field] += spent));
        }
      };
    };
    timed(automation.account, "applyAccountSnapshot", "apply", (c) => (c.reads += 1));
    timed(automation, "changed", "changed");
    timed(automation.runs, "tick", "tick", (c) => (c.ticks += 1));
    const report = async () => {
      const c = counts;
      counts = zero();
      own = true;
      const commands = Object.entries(c.commands).map(([name, n]) => `${name}:${n}`).join(",") || "none";
      own = false;
      const line =
        `reads ${c.reads} ticks ${c.ticks} stringify ${c.stringify}/${c.stringified} parse ${c.parse}/${c.parsed} ` +
        `stored ${c.stored}/${c.storedChars} timers ${c.timers} store ${c.store} views ${c.views} mutations ${c.mutations} ` +
        `apply ${c.apply.toFixed(0)}ms changed ${c.changed.toFixed(0)}ms tick ${c.tick.toFixed(0)}ms commands ${commands} ${document.visibilityState}`;
      // The tooltip takes at most 120 characters.
      for (let part = 0; part * 100 < line.length; part++) {
        own = true;
        const sent = ipc.invoke("update_background_status", { status: `vrl-count#${part} ${line.slice(part * 100, part * 100 + 100)}` });
        own = false;
        await sent.catch(() => {});
      }
    };
    setInterval.call(window, () => void report(), 60_000);
  };
  if (window.__VRL_E2E_DONE__) start();
  else window.addEventListener("vrl-e2e-done", start, { once: true });
})();
