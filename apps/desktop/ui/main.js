// Velmora control page: one button per show action, a status box with the song's
// time under it, the audio output, the MIDI pedals, a running log, and the foot
// pedal, MIDI and audio events pushed by the app.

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
  ["transport_fade_out", "Fade out"],
  ["set_audio_output", "Output"],
  ["midi_learn", "MIDI learn"],
]);

const panel = document.getElementById("console-panel");
const subtitleBox = document.getElementById("subtitle");
const statusBox = document.getElementById("status");
const logBox = document.getElementById("log");
const hotkeyHint = document.getElementById("hotkey-hint");
const hotkeyProblems = document.getElementById("hotkey-problems");
const timeBox = document.getElementById("time");
const timeText = document.getElementById("time-text");
const timeProgress = document.getElementById("time-progress");
const timeBar = document.getElementById("time-bar");
const outputSelect = document.getElementById("output");
const midiInfo = document.getElementById("midi-info");

// True while a button command waits for its answer; presses meanwhile are dropped.
let runningCmd = false;

// Looked up on every call so a missing interface shows up as a logged failure
// of that call instead of breaking the page when the script loads.
async function call(name, args = {}) {
  const api = window.__VELMORA__;
  const invoke = api?.invoke;
  if (typeof invoke !== "function") throw new Error(NOT_READY);
  return invoke.call(api, name, args);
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

// What keeps the pedals from working fully, from the pedal status: the reason
// they did not start and its "Problem: " lines (keys another program holds, a
// rejected configuration, a Wayland session). Answers the lines shown; never
// rejects.
async function refreshPedalProblems() {
  let lines = [];
  try {
    const info = await call("hotkey_info");
    lines = textOf(info?.message)
      .split("\n")
      .filter((line) => line.startsWith("Problem: ") || line.startsWith("Status: not running"))
      .map((line) => line.replace(/^Problem: |^Status: /, ""));
  } catch {
    // Without an answer there is nothing to warn about; the hint stays as it is.
  }
  hotkeyProblems.textContent = lines.map((line) => `⚠ ${line}`).join("\n");
  hotkeyProblems.hidden = lines.length === 0;
  return hotkeyProblems.textContent;
}

async function runCmd(cmd, args = {}) {
  if (runningCmd) return;
  runningCmd = true;
  const label = labels.get(cmd) ?? cmd;
  appendLog(`… ${label}`);
  try {
    const result = await call(cmd, args);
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
    // The Learn buttons name their pedal; midi_learn waits for the next MIDI press.
    runCmd(button.dataset.cmd, button.dataset.action ? { action: button.dataset.action } : {});
  },
  { capture: true },
);

// "1:23": minutes and seconds.
function clockText(seconds) {
  return `${Math.floor(seconds / 60)}:${String(seconds % 60).padStart(2, "0")}`;
}

// "1:23 / 4:05 · −2:42" from an audio-position payload; hidden while nothing is
// loaded. Whole seconds throughout, so elapsed and remaining add up to the length.
function showPosition(payload) {
  let position;
  try {
    position = JSON.parse(payload);
  } catch {
    return;
  }
  const millis = (value) => (Number.isFinite(value) && value > 0 ? value : 0);
  const duration = millis(position?.duration_ms);
  if (duration === 0) {
    timeBox.hidden = true;
    return;
  }
  const elapsed = Math.min(millis(position?.elapsed_ms), duration);
  const total = Math.floor(duration / 1000);
  const done = Math.floor(elapsed / 1000);
  timeText.textContent = `${clockText(done)} / ${clockText(total)} · \u2212${clockText(total - done)}`;
  const percent = Math.round((elapsed / duration) * 1000) / 10;
  timeBar.style.width = `${percent}%`;
  timeProgress.setAttribute("aria-valuenow", String(percent));
  timeBox.hidden = false;
}

function outputOption(value, text, selected) {
  const option = document.createElement("option");
  option.value = value;
  option.textContent = text;
  option.selected = selected;
  return option;
}

// Refills the Output selector from audio_outputs; the output in use is selected.
// Never rejects. Descriptions two outputs share get the output's name added.
async function refreshOutputs() {
  let answer = null;
  try {
    answer = await call("audio_outputs");
  } catch (err) {
    answer = { ok: false, message: errorText(err) };
  }
  const outputs = answer?.ok === true && Array.isArray(answer.outputs) ? answer.outputs : [];
  const usable = outputs.filter((output) => typeof output?.name === "string");
  if (usable.length === 0) {
    const reason = answer?.ok === true ? "No audio outputs" : textOf(answer?.message) || "No audio output";
    outputSelect.replaceChildren(outputOption("", reason, true));
    outputSelect.disabled = true;
    return;
  }
  const described = (output) => textOf(output.description) || output.name;
  const count = new Map();
  for (const output of usable) count.set(described(output), (count.get(described(output)) ?? 0) + 1);
  outputSelect.replaceChildren(
    ...usable.map((output) => {
      const text = described(output);
      return outputOption(output.name, count.get(text) > 1 ? `${text} (${output.name})` : text, output.in_use === true);
    }),
  );
  outputSelect.disabled = false;
}

// A choice made while a command runs is dropped like a press: the refill puts
// the selector back on the output in use.
outputSelect.addEventListener("change", async () => {
  if (!runningCmd) await runCmd("set_audio_output", { name: outputSelect.value });
  refreshOutputs();
});

// The MIDI pedals' ports and bindings as midi_info words them, without the
// file's path. Later changes come as "midi-status" events.
function showMidi(text) {
  const lines = textOf(text)
    .split("\n")
    .filter((line) => line && !line.startsWith("Config: "));
  if (lines.length > 0) midiInfo.textContent = lines.join("\n");
}

async function refreshMidi() {
  try {
    showMidi((await call("midi_info"))?.message);
  } catch {
    midiInfo.textContent = "MIDI pedals: no answer";
  }
}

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
        const line = String(event?.payload ?? "");
        appendLog(line);
        refreshStatus();
        if (line.startsWith("Pedal keys taken: ")) refreshPedalProblems();
      });
      listen.call(api, "hotkey-status", (event) => {
        const status = textOf(event?.payload);
        if (status) statusBox.textContent = status;
      });
      // The audio thread's own news: an output lost or back changes the show and
      // the outputs there are.
      listen.call(api, "audio-log", (event) => {
        appendLog(String(event?.payload ?? ""));
        refreshStatus();
        refreshOutputs();
      });
      listen.call(api, "audio-position", (event) => showPosition(textOf(event?.payload)));
      listen.call(api, "midi-status", (event) => showMidi(event?.payload));
    } catch {
      // Same as having no event interface.
    }
  }

  refreshOutputs();
  refreshMidi();
  // The hint sits at the foot of the page; the log, in view, says it once too.
  refreshPedalProblems().then((shown) => {
    if (shown) appendLog(`Foot pedal problems\n${shown}`);
  });
  await refreshStatus();
  // The show also changes without a button press (pedals, playback), so keep polling.
  setInterval(refreshStatus, 5000);
}

start();
