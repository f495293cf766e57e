// WebView2's adapter: messages go out through chrome.webview.postMessage; the program posts each
// of its messages with PostWebMessageAsString, so the event's data is the JSON text.
{
  const webview = window.chrome && window.chrome.webview;
  const receive = webview ? startPageInterface((text) => webview.postMessage(text)) : undefined;
  if (receive) webview.addEventListener("message", (event) => receive(event.data));
}
