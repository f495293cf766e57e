// Velmora control page: one button per show action, a status box, a running log
// and the foot pedal events pushed by the app.

const NOT_READY = "Velmora's page interface is not ready: rebuild and restart the app";

// Command name -> label used in log lines (same texts as the buttons).
const labels = new Map([
  ["sync_catalog", "Build Song Book"],
  ["build_show", "Build Live Show Setlist"],
  ["show_start", "Start (song 1)"],
  ["show_prev", "Previous"],
  ["show_next", "Next"],
  ["transport_play", "Play"],
  ["transport_pause", "Pause"],
  ["transport_stop", "Stop"],
]);

const panel = document.getElementById("console-panel");
const subtitleBox = document.getElementById("subtitle");
const statusBox = document.getElementById("status");
const logBox = document.getElementById("log");
const hotkeyHint = document.getElementById("hotkey-hint");

// True while a button command waits for its answer; presses meanwhile are dropped.
let runningCmd = false;

// Looked up on every call so a missing interface shows up as a logged failure
// of that call instead of breaking the page when the script loads.
async function call(name) {
  const api = window.__VELMORA__;
  const invoke = api?.invoke;
  if (typeof invoke !== "function") throw new Error(NOT_READY);
  return invoke.call(api, name, {});
}

// Back-end answers are untrusted JSON: anything but a string counts as empty.
const textOf = (value) => (typeof value === "string" ? value : "");

const errorText = (err) => (typeof err?.message === "string" ? err.message : String(err));

function appendLog(text) {
  const time = new Date().toLocaleTimeString("en-US", {
    hourCycle: "h23", // 00-23; hour12:false can print midnight as 24 in some engines
    hour: "2-digit",
    minute: "2-digit",
    second: "2-digit",
  });
  logBox.append(`[${time}] ${text}\n`);
  logBox.scrollTop = logBox.scrollHeight;
}

// Never rejects, so callers may fire and forget. Refreshes may overlap;
// whichever answer arrives last wins.
async function refreshStatus() {
  try {
    const status = textOf((await call("get_status"))?.status);
    if (status) statusBox.textContent = status;
  } catch {
    statusBox.textContent = "Could not read status";
  }
}

async function runCmd(cmd) {
  if (runningCmd) return;
  runningCmd = true;
  const label = labels.get(cmd) ?? cmd;
  appendLog(`… ${label}`);
  try {
    const result = await call(cmd);
    const message = textOf(result?.message);
    if (result?.ok === true) {
      appendLog(message ? `✓ ${label}\n${message}` : `✓ ${label}`);
    } else {
      appendLog(`✗ ${label}\n${message || "Failed"}`);
    }
    const status = textOf(result?.status);
    if (status) statusBox.textContent = status;
  } catch (err) {
    appendLog(`✗ ${label}: ${errorText(err)}`);
  } finally {
    runningCmd = false;
    refreshStatus();
  }
}

// Pointer-down rather than click: the first press on an unfocused window must
// already act, which matters on stage. One capturing listener serves all buttons.
panel.addEventListener(
  "pointerdown",
  (event) => {
    const button = event.target instanceof Element ? event.target.closest("button[data-cmd]") : null;
    if (!button || button.disabled || runningCmd) return;
    event.preventDefault();
    runCmd(button.dataset.cmd);
  },
  { capture: true },
);

async function start() {
  try {
    const info = await call("product_info");
    const autoPlay = info.auto_play_on_change === true ? "On" : "Off";
    subtitleBox.textContent = `${info.name} · v${info.version} · ${info.edition_label} · Auto-play: ${autoPlay}`;
    const hint = textOf(info.hotkey_hint);
    if (hint) hotkeyHint.textContent = hint;
  } catch {
    subtitleBox.textContent = "Velmora";
  }

  try {
    const paths = await call("catalog_paths");
    const message = textOf(paths?.message);
    if (paths?.ok === true && message) appendLog(`Paths\n${message}`);
  } catch {
    // The paths report is only informational; the page works without it.
  }

  // Without the event interface the page still works; polling keeps the status current.
  const api = window.__VELMORA__;
  const listen = api?.listen;
  if (typeof listen === "function") {
    try {
      listen.call(api, "hotkey-log", (event) => {
        appendLog(String(event?.payload ?? ""));
        refreshStatus();
      });
      listen.call(api, "hotkey-status", (event) => {
        const status = textOf(event?.payload);
        if (status) statusBox.textContent = status;
      });
    } catch {
      // Same as having no event interface.
    }
  }

  await refreshStatus();
  // The show also changes without a button press (pedals, playback), so keep polling.
  setInterval(refreshStatus, 5000);
}

start();
