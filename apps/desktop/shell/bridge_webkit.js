// WebKitGTK's adapter: messages go out through the "velmora" script message handler; the
// program hands each of its messages to __VELMORA_RECEIVE__, as an argument, never as script
// text. Fixed on the window, so no script of the page can take the program's messages.
{
  const channel = window.webkit && window.webkit.messageHandlers && window.webkit.messageHandlers.velmora;
  const receive = channel ? startPageInterface((text) => channel.postMessage(text)) : undefined;
  if (receive) {
    Object.defineProperty(window, "__VELMORA_RECEIVE__", {
      value: receive,
      enumerable: false,
      writable: false,
      configurable: false,
    });
  }
}
