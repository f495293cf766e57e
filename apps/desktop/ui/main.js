// Velmora control page: one button per show action, a status box with the song's
// time under it, the setlist, the audio output, the MIDI pedals, a running log, and
// the foot pedal, MIDI, audio and show events pushed by the app. A stage view shows
// Now and Next in large type above the show and transport buttons.

const NOT_READY = "Velmora's page interface is not ready: rebuild and restart the app";

// Command name -> label used in log lines (same texts as the buttons).
const labels = new Map([
  ["sync_catalog", "Build Song Book"],
  ["build_show", "Build Live Show Setlist"],
  ["show_start", "Start (song 1)"],
  ["show_prev", "Previous"],
  ["show_next", "Next"],
  ["show_select", "Select song"],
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
const setlistBox = document.getElementById("setlist");
const setlistEmpty = document.getElementById("setlist-empty");
const viewToggle = document.getElementById("view-toggle");
const stageBox = document.getElementById("stage");
const stageNowTitle = document.getElementById("stage-now-title");
const stageNowMeta = document.getElementById("stage-now-meta");
const stageNowTime = document.getElementById("stage-now-time");
const stageNextTitle = document.getElementById("stage-next-title");
const stageNextMeta = document.getElementById("stage-next-meta");

// Commands in groups that wait for one another: while a command of a group waits for its
// answer, further presses in that group are dropped, and the other groups still act, so
// Stop or Next works while a Build or a MIDI learn runs. A command in no group is a group
// of its own.
const groups = new Map([
  ["sync_catalog", "library"],
  ["build_show", "library"],
  ["pick_show_folder", "library"],
  ["show_start", "show"],
  ["show_prev", "show"],
  ["show_next", "show"],
  ["show_select", "show"],
  ["transport_play", "show"],
  ["transport_pause", "show"],
  ["transport_stop", "show"],
  ["transport_fade_out", "show"],
  ["midi_learn", "midi"],
  ["set_audio_output", "output"],
]);

const groupOf = (cmd) => groups.get(cmd) ?? cmd;

// The groups whose command waits for its answer.
const runningGroups = new Set();

const isRunning = (cmd) => runningGroups.has(groupOf(cmd));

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

// `source` is the control that asked (a button, a setlist entry); it is marked busy
// until the answer is in.
async function runCmd(cmd, args = {}, source = null) {
  const group = groupOf(cmd);
  if (runningGroups.has(group)) return;
  runningGroups.add(group);
  source?.setAttribute("aria-busy", "true");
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
    source?.removeAttribute("aria-busy");
    runningGroups.delete(group);
    refreshStatus();
  }
}

// Calls `act(button)` for presses of the buttons under `root` that match `selector`.
// Pointer-down rather than click: the first press on an unfocused window must
// already act, which matters on stage. The keyboard (Enter, Space) reaches buttons
// as a click with no pointer press behind it (detail 0); a pointer's own click
// (detail 1 and up) was served at pointer-down already, so nothing fires twice.
function onPress(root, selector, act) {
  const pressed = (event) => {
    const button = event.target instanceof Element ? event.target.closest(selector) : null;
    return button && !button.disabled ? button : null;
  };
  root.addEventListener(
    "pointerdown",
    (event) => {
      const button = pressed(event);
      if (!button) return;
      event.preventDefault();
      act(button);
    },
    { capture: true },
  );
  root.addEventListener("click", (event) => {
    const button = pressed(event);
    if (!button || event.detail !== 0) return;
    event.preventDefault();
    act(button);
  });
}

// One pair of listeners serves all command buttons.
onPress(panel, "button[data-cmd]", (button) => {
  if (isRunning(button.dataset.cmd)) return;
  // The Learn buttons name their pedal; midi_learn waits for the next MIDI press.
  runCmd(button.dataset.cmd, button.dataset.action ? { action: button.dataset.action } : {}, button);
});

// Counts show-changed events, so that a show_list answer older than an event is dropped.
let showEvents = 0;

const entryMeta = (entry) =>
  [textOf(entry?.key) && `Key ${entry.key}`, textOf(entry?.bpm) && `${entry.bpm} BPM`].filter(Boolean).join(" · ");

function span(className, text) {
  const element = document.createElement("span");
  element.className = className;
  element.textContent = text;
  return element;
}

// The setlist and the stage view from a SHOW object. Entries are rebuilt whole; the
// entry that had the keyboard focus gets it back, so a pedal press does not throw a
// keyboard user out of the list.
function showSetlist(state) {
  const entries = Array.isArray(state?.entries) ? state.entries.filter((entry) => Number.isInteger(entry?.index)) : [];
  const position = Number.isInteger(state?.position) ? state.position : 0;
  const upcoming = Number.isInteger(state?.next) ? state.next : 0;
  const focused = setlistBox.contains(document.activeElement) ? Number(document.activeElement.dataset.index) : 0;
  const items = entries.map((entry) => {
    const item = document.createElement("li");
    item.tabIndex = -1;
    item.dataset.index = String(entry.index);
    item.append(span("num", String(entry.index)), span("title", textOf(entry.title)));
    const meta = entryMeta(entry);
    if (meta) item.append(span("meta", meta));
    if (entry.index === upcoming) item.append(span("tag next", "Next"));
    if (textOf(entry.problem)) item.append(span("tag problem", entry.problem));
    if (entry.index === position) {
      item.classList.add("current");
      item.setAttribute("aria-current", "true");
    }
    return item;
  });
  setlistBox.replaceChildren(...items);
  // The list is one Tab stop, on the song that had the focus, else the current one.
  const stop = items.find((item) => Number(item.dataset.index) === (focused || position)) ?? items[0];
  if (stop) stop.tabIndex = 0;
  setlistBox.hidden = items.length === 0;
  setlistEmpty.hidden = items.length > 0;
  const current = setlistBox.querySelector("li.current");
  if (current) {
    // Keeps the current song in view inside the list without moving the page.
    const top = current.offsetTop - setlistBox.offsetTop;
    if (top < setlistBox.scrollTop || top + current.offsetHeight > setlistBox.scrollTop + setlistBox.clientHeight) {
      setlistBox.scrollTop = top - (setlistBox.clientHeight - current.offsetHeight) / 2;
    }
  }
  items.find((item) => Number(item.dataset.index) === focused)?.focus({ preventScroll: true });

  const now = entries.find((entry) => entry.index === position);
  const following = entries.find((entry) => entry.index === upcoming);
  stageNowTitle.textContent = now ? textOf(now.title) : entries.length > 0 ? "Not started" : "No setlist";
  stageNowMeta.textContent = now ? [entryMeta(now), textOf(now.problem)].filter(Boolean).join(" · ") : "";
  stageNextTitle.textContent = following ? textOf(following.title) : entries.length > 0 ? "End of show" : "–";
  // Next needs only what to get ready: the key.
  stageNextMeta.textContent = textOf(following?.key) ? `Key ${following.key}` : "";
}

function showSetlistPayload(payload) {
  showEvents += 1;
  try {
    showSetlist(JSON.parse(payload));
  } catch {
    // A payload that is not JSON leaves the list as it was.
  }
}

async function refreshSetlist() {
  const eventsBefore = showEvents;
  try {
    const answer = await call("show_list");
    if (answer?.ok === true && showEvents === eventsBefore) showSetlist(answer.show);
  } catch {
    // Without the command the list keeps its placeholder.
  }
}

// A single click only focuses an entry, so a stray click never stops a song;
// a double-click or Enter selects it.
function selectEntry(item) {
  const index = Number(item?.dataset.index);
  if (isRunning("show_select") || !Number.isInteger(index) || index < 1) return;
  runCmd("show_select", { index }, item);
}

setlistBox.addEventListener("dblclick", (event) => {
  if (event.target instanceof Element) selectEntry(event.target.closest("li"));
});

// Within the list the arrow keys, Home and End move the focus, so that Tab passes a
// long setlist in one step; the focused song stays the list's Tab stop.
function focusEntry(item) {
  if (!item) return;
  for (const other of setlistBox.children) other.tabIndex = other === item ? 0 : -1;
  item.focus();
}

setlistBox.addEventListener("focusin", (event) => {
  if (event.target instanceof HTMLLIElement) focusEntry(event.target);
});

setlistBox.addEventListener("keydown", (event) => {
  if (!(event.target instanceof HTMLLIElement)) return;
  const item = event.target;
  const moves = {
    ArrowDown: () => item.nextElementSibling,
    ArrowUp: () => item.previousElementSibling,
    Home: () => setlistBox.firstElementChild,
    End: () => setlistBox.lastElementChild,
  };
  if (event.key in moves) {
    event.preventDefault();
    focusEntry(moves[event.key]());
  } else if (event.key === "Enter" && !event.repeat) {
    event.preventDefault();
    selectEntry(item);
  }
});

// Set once the performer chooses a view, so a late get_view answer cannot undo the choice.
let viewChosen = false;

function showView(view) {
  const stage = view === "stage";
  document.body.classList.toggle("stage-view", stage);
  stageBox.hidden = !stage;
  viewToggle.setAttribute("aria-pressed", String(stage));
}

// The view switches at once; saving it is the app's business. A failed save is
// logged, and the view stays as chosen for this session.
onPress(viewToggle.parentElement, "#view-toggle", async () => {
  const view = viewToggle.getAttribute("aria-pressed") === "true" ? "console" : "stage";
  viewChosen = true;
  showView(view);
  try {
    const answer = await call("set_view", { view });
    if (answer?.ok !== true) appendLog(`✗ Stage view\n${textOf(answer?.message) || "Failed"}`);
  } catch (err) {
    appendLog(`✗ Stage view: ${errorText(err)}`);
  }
});

async function refreshView() {
  try {
    const answer = await call("get_view");
    if (answer?.ok === true && !viewChosen) showView(textOf(answer.view));
  } catch {
    // The page starts in the console view.
  }
}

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
    stageNowTime.textContent = "";
    return;
  }
  const elapsed = Math.min(millis(position?.elapsed_ms), duration);
  const total = Math.floor(duration / 1000);
  const done = Math.floor(elapsed / 1000);
  timeText.textContent = `${clockText(done)} / ${clockText(total)} · \u2212${clockText(total - done)}`;
  stageNowTime.textContent = timeText.textContent;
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

// A choice made while the previous one runs is dropped like a press: the refill puts
// the selector back on the output in use.
outputSelect.addEventListener("change", async () => {
  if (!isRunning("set_audio_output")) await runCmd("set_audio_output", { name: outputSelect.value });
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
      // The show itself: the one the window had when it last ended, back or not.
      listen.call(api, "show-log", (event) => appendLog(String(event?.payload ?? "")));
      listen.call(api, "audio-position", (event) => showPosition(textOf(event?.payload)));
      listen.call(api, "midi-status", (event) => showMidi(event?.payload));
      listen.call(api, "show-changed", (event) => showSetlistPayload(textOf(event?.payload)));
    } catch {
      // Same as having no event interface.
    }
  }

  refreshView();
  refreshSetlist();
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
