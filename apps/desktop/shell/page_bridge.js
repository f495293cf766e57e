// The window's page-side interface, installed before any script of the page runs.
//
//   __VELMORA__.invoke(name, args) -> Promise of the command's JSON answer
//   __VELMORA__.listen(event, handler) -> function that removes the listener;
//                                          handler receives {event, payload}
//
// Events that arrive while no listener of their name exists yet (the page's script starts
// listening a moment after the page exists) are handed to the first one, at most 100 of a name.
//
// Answers travel as JSON text and are parsed here, so their keys keep the order the program
// wrote them in (ok, message, status). A call the program refuses rejects with an Error whose
// message is the program's reason.
(() => {
  "use strict";
  const channel = window.webkit && window.webkit.messageHandlers && window.webkit.messageHandlers.velmora;
  if (!channel || window.__VELMORA__) return;
  const post = channel.postMessage.bind(channel);
  const listeners = new Map();  // event name -> Set of handlers
  // Events that came before any listener of their name (the program sends them as soon as the
  // page exists, before its script has run): kept, a bounded few, for the first listener.
  const unheard = new Map();  // event name -> Array of payloads
  const UNHEARD_LIMIT = 100;

  const invoke = (name, args) =>
    post(JSON.stringify({ cmd: String(name), args: args === undefined ? {} : args })).then(
      (answer) => JSON.parse(answer),
      (error) => {
        throw new Error(typeof error === "string" ? error : (error && error.message) || String(error));
      });

  const listen = (event, handler) => {
    if (typeof handler !== "function") throw new TypeError("listen needs a handler function");
    const name = String(event);
    if (!listeners.has(name)) listeners.set(name, new Set());
    // Wrapped, so the same function may listen twice and be removed once per registration.
    const entry = (message) => handler(message);
    listeners.get(name).add(entry);
    const waiting = unheard.get(name);
    if (waiting) {
      unheard.delete(name);
      queueMicrotask(() => { for (const payload of waiting) deliver(name, payload); });
    }
    return () => { listeners.get(name).delete(entry); };
  };

  // The program calls this on the page's thread for every event; one failing handler does
  // not keep the others from hearing it.
  const deliver = (event, payload) => {
    const heard = listeners.get(event);
    if (!heard || heard.size === 0) {
      const waiting = unheard.get(event) || [];
      if (waiting.length < UNHEARD_LIMIT) waiting.push(payload);
      unheard.set(event, waiting);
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

  Object.defineProperty(window, "__VELMORA__", {
    value: Object.freeze({ invoke, listen }),
    enumerable: false, writable: false, configurable: false,
  });
  Object.defineProperty(window, "__VELMORA_DELIVER__", {
    value: deliver, enumerable: false, writable: false, configurable: false,
  });
})();
