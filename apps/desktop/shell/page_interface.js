// The page-side interface, the same on every web view. The program installs it before any
// script of the page runs, joined with its web view's adapter (bridge_webkit.js,
// bridge_webview2.js) into one function body; the adapter gives it the way to post a message
// and hands it each message from the program.
//
//   __VELMORA__.invoke(name, args) -> Promise of the command's JSON answer
//   __VELMORA__.listen(event, handler) -> function that removes the listener;
//                                          handler receives {event, payload}
//
// Messages travel as JSON text (page_host.h): {"id", "cmd", "args"} out, {"id", "answer"},
// {"id", "error"} and {"event", "payload"} in. Answers are parsed here from the text, so their
// keys keep the order the program wrote them in (ok, message, status). A call the program
// refuses rejects with an Error whose message is the program's reason.
//
// Events that arrive while no listener of their name exists yet (the page's script starts
// listening a moment after the page exists) are handed to the first one, at most 100 of a name.

// `post(text)` sends one message to the program. Answers the function that takes each message
// from the program (JSON text), or nothing when the interface exists already.
const startPageInterface = (post) => {
  if (window.__VELMORA__) return undefined;
  const listeners = new Map(); // event name -> Set of handlers
  // Events that came before any listener of their name (the program sends them as soon as the
  // page exists, before its script has run): kept, a bounded few, for the first listener.
  const unheard = new Map(); // event name -> Array of payloads
  const UNHEARD_LIMIT = 100;
  // Calls waiting for their answer, by id.
  const waiting = new Map();
  let lastId = 0;

  const invoke = (name, args) =>
    new Promise((resolve, reject) => {
      const id = ++lastId;
      waiting.set(id, { resolve, reject });
      try {
        post(JSON.stringify({ id, cmd: String(name), args: args === undefined ? {} : args }));
      } catch (error) {
        // Arguments that are no JSON, or a channel that is gone: the call ends here.
        waiting.delete(id);
        reject(error instanceof Error ? error : new Error(String(error)));
      }
    });

  // One failing handler does not keep the others from hearing the event.
  const deliver = (event, payload) => {
    const heard = listeners.get(event);
    if (!heard || heard.size === 0) {
      const kept = unheard.get(event) || [];
      if (kept.length < UNHEARD_LIMIT) kept.push(payload);
      unheard.set(event, kept);
      return;
    }
    for (const entry of Array.from(heard)) {
      try {
        entry({ event, payload });
      } catch (error) {
        console.error(error);
      }
    }
  };

  const listen = (event, handler) => {
    if (typeof handler !== "function") throw new TypeError("listen needs a handler function");
    const name = String(event);
    if (!listeners.has(name)) listeners.set(name, new Set());
    // Wrapped, so the same function may listen twice and be removed once per registration.
    const entry = (message) => handler(message);
    listeners.get(name).add(entry);
    const kept = unheard.get(name);
    if (kept) {
      unheard.delete(name);
      queueMicrotask(() => {
        for (const payload of kept) deliver(name, payload);
      });
    }
    return () => {
      listeners.get(name).delete(entry);
    };
  };

  const receive = (text) => {
    let message;
    try {
      message = typeof text === "string" ? JSON.parse(text) : text;
    } catch (error) {
      console.error(error);
      return;
    }
    if (!message || typeof message !== "object") return;
    if (typeof message.event === "string") {
      deliver(message.event, message.payload);
      return;
    }
    const call = waiting.get(message.id);
    if (!call) return; // not a call of this page
    waiting.delete(message.id);
    if ("error" in message) {
      call.reject(new Error(String(message.error)));
    } else {
      call.resolve(message.answer);
    }
  };

  Object.defineProperty(window, "__VELMORA__", {
    value: Object.freeze({ invoke, listen }),
    enumerable: false,
    writable: false,
    configurable: false,
  });
  return receive;
};
