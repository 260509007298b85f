// The page's side of the bridge to the native core, injected by the shell before any page script
// runs. The shell substitutes the marker below with a function that hands one message text to the
// native side; everything the native side sends back arrives through __deliver, in order.
(function (post) {
  "use strict";
  if (window.__VRL_IPC__) return;

  const CHANNEL_KEY = "__vrlChannel";
  let nextCallId = 1;
  let nextChannelId = 1;
  const pendingCalls = new Map();  // call id -> { resolve, reject, channels }
  const channels = new Map();      // channel id -> message handler
  const listeners = new Map();     // event name -> Set of handlers

  function report(what, error) {
    try {
      console.error("Ventorel bridge: " + what, error);
    } catch (ignored) {
      // Nothing more can be done about a failing console.
    }
  }

  // "invoke <id> <call JSON>" or "notify <note JSON>": the call id stands outside the JSON, so
  // the native side can answer a call even when it cannot read the call's JSON.
  function send(kind, id, body) {
    post(kind + " " + (id === undefined ? "" : id + " ") + JSON.stringify(body));
  }

  // The native side sends an event only while the page listens to it, so an event nobody
  // listens to (a tick every 15 seconds) does not wake the page's script engine.
  function announce(kind, event) {
    try {
      send(kind, undefined, event);
    } catch (error) {
      report("cannot tell the native side about a listener", error);
    }
  }

  // The channels a call carries among its arguments: they live until the call's result arrives,
  // because the native side sends every progress message of a call before its result.
  function channelsOf(args) {
    const ids = [];
    if (args === null || typeof args !== "object") return ids;
    for (const value of Object.values(args)) {
      if (value !== null && typeof value === "object" && typeof value[CHANNEL_KEY] === "number") {
        ids.push(value[CHANNEL_KEY]);
      }
    }
    return ids;
  }

  function invoke(name, args) {
    const callArgs = args === undefined ? {} : args;
    return new Promise(function (resolve, reject) {
      const id = nextCallId++;
      const callChannels = channelsOf(callArgs);
      pendingCalls.set(id, { resolve: resolve, reject: reject, channels: callChannels });
      try {
        send("invoke", id, { name: String(name), args: callArgs });
      } catch (error) {
        pendingCalls.delete(id);
        for (const channel of callChannels) channels.delete(channel);
        reject(error instanceof Error ? error.message : String(error));
      }
    });
  }

  function createChannel(onMessage) {
    if (typeof onMessage !== "function") throw new TypeError("a channel needs a message handler");
    const id = nextChannelId++;
    channels.set(id, onMessage);
    const ref = {};
    ref[CHANNEL_KEY] = id;
    return ref;
  }

  function listen(event, handler) {
    if (typeof handler !== "function") throw new TypeError("a listener needs a handler");
    const name = String(event);
    let handlers = listeners.get(name);
    if (!handlers) {
      handlers = new Set();
      listeners.set(name, handlers);
      announce("listen", name);
    }
    // Each registration is its own entry, so the same function may listen twice.
    const entry = function (payload) {
      handler(payload);
    };
    handlers.add(entry);
    return function unlisten() {
      const current = listeners.get(name);
      if (!current) return;
      current.delete(entry);
      if (current.size === 0) {
        listeners.delete(name);
        announce("unlisten", name);
      }
    };
  }

  function notify(title, body) {
    send("notify", undefined, { title: String(title), body: String(body) });
  }

  function settle(message) {
    const call = pendingCalls.get(message.id);
    if (!call) return;
    pendingCalls.delete(message.id);
    for (const channel of call.channels) channels.delete(channel);
    if (message.ok) {
      call.resolve(message.value === undefined ? null : message.value);
    } else {
      call.reject(typeof message.error === "string" ? message.error : String(message.error));
    }
  }

  function deliver(input) {
    let message = input;
    if (typeof input === "string") {
      try {
        message = JSON.parse(input);
      } catch (error) {
        report("unreadable message", error);
        return;
      }
    }
    if (message === null || typeof message !== "object") return;
    switch (message.kind) {
      case "result":
        settle(message);
        break;
      case "channel": {
        const handler = channels.get(message.channel);
        if (!handler) return;
        try {
          handler(message.message);
        } catch (error) {
          report("channel handler failed", error);
        }
        break;
      }
      case "event": {
        const handlers = listeners.get(message.event);
        if (!handlers) return;
        for (const handler of Array.from(handlers)) {
          try {
            handler(message.payload);
          } catch (error) {
            report("event listener failed", error);
          }
        }
        break;
      }
      default:
        report("unknown message kind", message.kind);
    }
  }

  Object.defineProperty(window, "__VRL_IPC__", {
    value: Object.freeze({
      invoke: invoke,
      createChannel: createChannel,
      listen: listen,
      notify: notify,
      __deliver: deliver,
    }),
    writable: false,
    configurable: false,
    enumerable: false,
  });
})(__VRL_POST__);
