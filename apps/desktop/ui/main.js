// Velmora control page: one button per show action, a status box with a badge that says
// whether the song sounds and the song's time under it, an alert line for what needs the
// performer now, the setlist with the songs' lengths, the music folders, the audio output,
// what happens after a song, the MIDI pedals, a running log, and the foot pedal, MIDI, audio
// and show events pushed by the app. A stage view shows Now and Next in large type beside the
// show and transport buttons.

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
  ["midi_learn_cancel", "Cancel MIDI learn"],
  ["pick_music_folder", "Add music folder"],
  ["remove_music_folder", "Remove music folder"],
  ["set_after_song", "After a song"],
  ["set_pedal_settings", "Pedal settings"],
]);

// Buttons that would cut a playing song: while one sounds, the first press only arms them.
const CONFIRM_SECONDS = 3;
const confirmTexts = new Map([
  ["show_start", "Press again to stop the song and start from song 1"],
  ["build_show", "Press again to stop the song and build the setlist"],
]);

const afterSongLabels = new Map([
  ["stop", "Stop"],
  ["next", "Go to next and wait"],
  ["play_next", "Play next"],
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
const stageNowNotes = document.getElementById("stage-now-notes");
const badge = document.getElementById("badge");
const alertBox = document.getElementById("alert");
const setSummary = document.getElementById("set-summary");
const foldersList = document.getElementById("music-folders");
const afterSongSelect = document.getElementById("after-song");
const gapBox = document.getElementById("after-song-gap-box");
const gapInput = document.getElementById("after-song-gap");
const logToggle = document.getElementById("log-toggle");
const midiLearnBox = document.getElementById("midi-learn");
const midiLearnText = document.getElementById("midi-learn-text");
const gapCountdown = document.getElementById("gap-countdown");
const stageGap = document.getElementById("stage-gap");
const stageProgress = document.getElementById("stage-progress");
const stageBar = document.getElementById("stage-bar");
const stageClock = document.getElementById("stage-clock");
const stageLeft = document.getElementById("stage-left");
const stageThen = document.getElementById("stage-then");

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
  ["pick_music_folder", "folders"],
  ["remove_music_folder", "folders"],
  ["set_after_song", "after-song"],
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

// What the page knows of the show from its answers and events; the badge, the alert, the time
// and the set's length are drawn from it.
const seen = {
  status: "",
  show: null, // the last show list
  position: null, // the last audio-position
  output: { condition: "ok", output: "", wanted: "", alert: "" },
  outputBack: "", // "Audio output back: …", for a while after the output came back
  outputs: [], // the descriptions of the outputs there are
  pedalProblems: [],
};

function setStatus(text) {
  statusBox.textContent = text;
  seen.status = text;
  drawBadge();
  drawAlert();
}

// Counts the events that carried a status, so that an answer asked for before one of them (a
// get_status, a command's own status) cannot put an older status back.
let statusEvents = 0;

function appendLog(text) {
  const time = new Date().toLocaleTimeString("en-US", {
    hourCycle: "h23", // 00-23; hour12:false can print midnight as 24 in some engines
    hour: "2-digit",
    minute: "2-digit",
    second: "2-digit",
  });
  // The log follows new lines, unless the reader scrolled it up.
  const atEnd = logBox.scrollTop + logBox.clientHeight >= logBox.scrollHeight - 4;
  logBox.append(`[${time}] ${text}\n`);
  if (atEnd) logBox.scrollTop = logBox.scrollHeight;
}

// Never rejects, so callers may fire and forget. An answer that an event overtook is dropped.
async function refreshStatus() {
  const eventsBefore = statusEvents;
  let status = "";
  try {
    status = textOf((await call("get_status"))?.status);
  } catch {
    status = "Could not read status";
  }
  if (status && statusEvents === eventsBefore) setStatus(status);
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
  seen.pedalProblems = lines;
  drawAlert();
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
  const eventsBefore = statusEvents;
  try {
    const result = await call(cmd, args);
    const message = textOf(result?.message);
    if (result?.ok === true) {
      appendLog(message ? `✓ ${label}\n${message}` : `✓ ${label}`);
    } else {
      appendLog(`✗ ${label}\n${message || "Failed"}`);
    }
    const status = textOf(result?.status);
    if (status && statusEvents === eventsBefore) setStatus(status);
    return result;
  } catch (err) {
    appendLog(`✗ ${label}: ${errorText(err)}`);
    return null;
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

// True while a song sounds: the buttons that would cut it ask first.
const songSounds = () => textOf(seen.position?.state) === "playing";

// The button armed by a first press, the line that says what a second press does, and the timer
// that disarms it.
let armed = null;

// A button that asks first shows its label or, armed, "Press again" in the label's place: both
// are there all the time, so arming changes neither its size nor its place.
for (const cmd of confirmTexts.keys()) {
  for (const button of panel.querySelectorAll(`button[data-cmd='${cmd}']`)) {
    const again = span("again", "Press again");
    again.setAttribute("aria-hidden", "true");
    button.replaceChildren(span("face", button.textContent), again);
    button.classList.add("two-faced");
  }
}

function disarm() {
  if (!armed) return;
  clearTimeout(armed.timer);
  armed.button.classList.remove("armed");
  if (armed.hint) {
    armed.hint.hidden = true;
    armed.hint.textContent = "";
  }
  armed = null;
}

function arm(button) {
  disarm();
  const hint = button.closest(".confirm-section")?.querySelector(".confirm-hint") ?? null;
  armed = { button, hint, timer: setTimeout(disarm, CONFIRM_SECONDS * 1000) };
  button.classList.add("armed");
  if (hint) {
    hint.textContent = confirmTexts.get(button.dataset.cmd);
    hint.title = hint.textContent;
    hint.hidden = false;
  }
}

// What follows a command's answer on the page.
const afterAnswer = new Map([
  ["pick_music_folder", () => refreshFolders()],
  ["remove_music_folder", () => refreshFolders()],
  ["sync_catalog", () => refreshFolders()],
  ["midi_learn", () => endLearnCountdown()],
]);

// One pair of listeners serves all command buttons.
onPress(panel, "button[data-cmd]", async (button) => {
  const cmd = button.dataset.cmd;
  if (isRunning(cmd)) return;
  // Start and Build stop a playing song: the first press arms, the second within three
  // seconds acts. Any other press disarms.
  if (confirmTexts.has(cmd) && songSounds() && armed?.button !== button) {
    arm(button);
    return;
  }
  disarm();
  // The Learn buttons name their pedal (midi_learn waits for the next MIDI press); Remove names
  // its folder.
  const args = {};
  if (button.dataset.action) args.action = button.dataset.action;
  if (button.dataset.folder) args.folder = button.dataset.folder;
  if (cmd === "midi_learn") startLearnCountdown(button);
  await runCmd(cmd, args, button);
  afterAnswer.get(cmd)?.();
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
  if (textOf(state?.status)) setStatus(state.status);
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
    if (lengthOf(entry) > 0) item.append(span("len", clockText(Math.round(lengthOf(entry) / 1000))));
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
  items.find((item) => Number(item.dataset.index) === focused)?.focus({ preventScroll: true });
  const songChanged =
    seen.show === null || seen.show.position !== position || seen.show.entries.length !== entries.length;

  const now = entries.find((entry) => entry.index === position);
  const following = entries.find((entry) => entry.index === upcoming);
  stageNowTitle.textContent = now ? textOf(now.title) : entries.length > 0 ? "Not started" : "No setlist";
  stageNowMeta.textContent = now ? [entryMeta(now), textOf(now.problem)].filter(Boolean).join(" · ") : "";
  stageNowNotes.textContent = textOf(now?.notes);
  stageNextTitle.textContent = following ? textOf(following.title) : entries.length > 0 ? "End of show" : "–";
  // Next needs only what to get ready: the key.
  stageNextMeta.textContent = textOf(following?.key) ? `Key ${following.key}` : "";
  // The two songs after Next, in the stage view.
  const then = upcoming > 0 ? entries.filter((entry) => entry.index > upcoming).slice(0, 2) : [];
  stageThen.replaceChildren(
    ...then.map((entry) => {
      const item = document.createElement("li");
      item.append(span("num", `${entry.index}. `), textOf(entry.title));
      return item;
    }),
  );
  if (then.length === 0) stageThen.append(Object.assign(document.createElement("li"), { textContent: "–" }));

  seen.show = { position, entries };
  if (songChanged) {
    endGap();
    keepCurrentInView();
  }
  drawTime();
  drawBadge();
  drawAlert();
}

// The list follows the current song, unless the performer scrolled it lately: then it stays
// where they put it.
const FOLLOW_PAUSE_MS = 10000;
let listScrolledAt = -Infinity;

function keepCurrentInView() {
  if (performance.now() - listScrolledAt < FOLLOW_PAUSE_MS) return;
  const current = setlistBox.querySelector("li.current");
  if (!current || setlistBox.clientHeight === 0) return;
  // Inside the list only: scrollIntoView could move the page or the column too.
  const top = current.getBoundingClientRect().top - setlistBox.getBoundingClientRect().top - setlistBox.clientTop;
  const height = current.getBoundingClientRect().height;
  if (top < 0 || top + height > setlistBox.clientHeight) {
    setlistBox.scrollTop += top - (setlistBox.clientHeight - height) / 2;
  }
}

const scrolledByPerformer = () => {
  listScrolledAt = performance.now();
};
setlistBox.addEventListener("wheel", scrolledByPerformer, { passive: true });
setlistBox.addEventListener("touchmove", scrolledByPerformer, { passive: true });
// A press on the list itself, not on a song, is its scroll bar.
setlistBox.addEventListener("pointerdown", (event) => {
  if (event.target === setlistBox) scrolledByPerformer();
});
setlistBox.addEventListener("keydown", (event) => {
  if (["ArrowUp", "ArrowDown", "PageUp", "PageDown", "Home", "End", " "].includes(event.key)) scrolledByPerformer();
});
// A list that changes size (the window, the view) keeps the current song in view too.
new ResizeObserver(() => keepCurrentInView()).observe(setlistBox);

const lengthOf = (entry) => (Number.isFinite(entry?.length_ms) && entry.length_ms > 0 ? entry.length_ms : 0);

const currentEntry = () => seen.show?.entries.find((entry) => entry.index === seen.show.position) ?? null;

// The last audio position when it belongs to the current song: a song that could not be loaded,
// or a position of the song before, shows no time.
function currentPosition() {
  const entry = currentEntry();
  const position = seen.position;
  if (!entry || !position || textOf(entry.problem)) return null;
  if (textOf(position.title) !== textOf(entry.title) || !(position.duration_ms > 0)) return null;
  return position;
}

// "1:23" or, from an hour on, "1:02:03".
function longClockText(seconds) {
  if (seconds < 3600) return clockText(seconds);
  const minutes = Math.floor(seconds / 60) % 60;
  return `${Math.floor(seconds / 3600)}:${String(minutes).padStart(2, "0")}:${String(seconds % 60).padStart(2, "0")}`;
}

// "15 songs · 52:30 total · 31:10 left": what the setlist adds up to, and what is still to play
// from where the current song is heard.
function drawSummary() {
  const entries = seen.show?.entries ?? [];
  if (entries.length === 0) {
    setSummary.textContent = "";
    stageLeft.textContent = "";
    return;
  }
  const total = entries.reduce((sum, entry) => sum + lengthOf(entry), 0);
  const count = `${entries.length} ${entries.length === 1 ? "song" : "songs"}`;
  if (total === 0) {
    setSummary.textContent = count;
    stageLeft.textContent = "";
    return;
  }
  let left = total;
  const at = seen.show.position;
  if (at > 0) {
    const position = currentPosition();
    const current = currentEntry();
    const heard = position ? Math.min(position.elapsed_ms, position.duration_ms) : 0;
    const rest = entries.filter((entry) => entry.index > at).reduce((sum, entry) => sum + lengthOf(entry), 0);
    left = rest + Math.max(0, (position ? position.duration_ms : lengthOf(current)) - heard);
  }
  setSummary.textContent = `${count} · ${longClockText(Math.floor(total / 1000))} total · ${longClockText(
    Math.floor(left / 1000),
  )} left`;
  stageLeft.textContent = `Set: ${longClockText(Math.floor(left / 1000))} left`;
}

// The badge: the output first (nothing is heard without it), then a song that cannot be loaded,
// then where the current song stands.
const badgeTexts = new Map([
  ["playing", "Playing"],
  ["paused", "Paused"],
  ["stopped", "Stopped"],
  ["ended", "Ended"],
]);

function drawBadge() {
  let state = "stopped";
  if (seen.output.condition === "lost" || seen.output.condition === "none") {
    state = "lost";
  } else if (textOf(currentEntry()?.problem) || seen.status.startsWith("Cannot load")) {
    state = "cannot-load";
  } else {
    const heard = textOf(currentPosition()?.state);
    if (badgeTexts.has(heard)) state = heard;
  }
  const text = state === "lost" ? "Output lost (waiting)" : state === "cannot-load" ? "Cannot load" : badgeTexts.get(state);
  if (badge.textContent !== text) badge.textContent = text;
  badge.dataset.state = state;
}

// The alert line: every condition that needs the performer now, until it ends; the output's
// return for a while after.
function drawAlert() {
  const lines = transientAlert ? [transientAlert] : [];
  const { condition, output, wanted } = seen.output;
  if (condition === "moved" && wanted && seen.outputs.includes(wanted)) {
    // Plugged in again mid-song: the song is never moved in its middle.
    lines.push(`Playing on ${output} — ${wanted} is back; the sound returns there once nothing plays`);
  } else if (textOf(seen.output.alert)) {
    lines.push(seen.output.alert);
  }
  if (seen.status.startsWith("Cannot load")) {
    const problem = textOf(currentEntry()?.problem);
    lines.push(problem ? `${seen.status} — ${problem}` : seen.status);
  }
  for (const problem of seen.pedalProblems) lines.push(`Foot pedals: ${problem}`);
  const good = lines.length === 0 && seen.outputBack !== "";
  const text = good ? seen.outputBack : lines.join("\n");
  if (alertBox.textContent !== text) alertBox.textContent = text;
  alertBox.classList.toggle("good", good);
  alertBox.hidden = text === "";
}

// A line shown in the alert line for a few seconds (an ignored press, say); then the alert line
// shows again what it showed.
let transientAlert = "";
let transientTimer = 0;

function showTransientAlert(text, seconds) {
  clearTimeout(transientTimer);
  transientAlert = textOf(text);
  drawAlert();
  transientTimer = setTimeout(() => {
    transientAlert = "";
    drawAlert();
  }, seconds * 1000);
}

const OUTPUT_BACK_SECONDS = 10;
let outputBackTimer = 0;

function showOutputCondition(condition) {
  if (typeof condition !== "object" || condition === null) return;
  const before = seen.output.condition;
  seen.output = {
    condition: textOf(condition.condition) || "ok",
    output: textOf(condition.output),
    wanted: textOf(condition.wanted),
    alert: textOf(condition.alert),
  };
  clearTimeout(outputBackTimer);
  seen.outputBack = "";
  if (before !== "ok" && seen.output.condition === "ok") {
    seen.outputBack = seen.output.output ? `Audio output back: ${seen.output.output}` : "Audio output back";
    outputBackTimer = setTimeout(() => {
      seen.outputBack = "";
      drawAlert();
    }, OUTPUT_BACK_SECONDS * 1000);
  }
  drawBadge();
  drawAlert();
}

async function refreshOutputCondition() {
  try {
    const answer = await call("audio_output_state");
    if (answer?.ok === true) showOutputCondition(answer.output);
  } catch {
    // Events keep the condition current.
  }
}

// The status comes with the show it belongs to (showSetlist sets it), so the status, badge, time,
// Now/Next and the current row change together.
function showSetlistPayload(payload) {
  showEvents += 1;
  let state;
  try {
    state = JSON.parse(payload);
  } catch {
    return; // A payload that is not JSON leaves the list as it was.
  }
  if (textOf(state?.status)) statusEvents += 1;
  showSetlist(state);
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

// "Play next" waits out its gap: "Next: {title} in 3 s", counting down from the event's seconds,
// until an empty payload or a change of song ends it.
let gapTimer = 0;

function drawGap(text) {
  if (gapCountdown.textContent !== text) gapCountdown.textContent = text;
  if (stageGap.textContent !== text) stageGap.textContent = text;
  gapCountdown.title = text;
}

function endGap() {
  clearInterval(gapTimer);
  gapTimer = 0;
  drawGap("");
}

function showGap(payload) {
  let gap;
  try {
    gap = JSON.parse(payload);
  } catch {
    return;
  }
  endGap();
  const title = textOf(gap?.title);
  if (!title || !Number.isFinite(gap?.seconds)) return;
  const seconds = Math.max(0, Math.round(gap.seconds));
  const started = performance.now();
  const draw = () => {
    const left = Math.max(0, seconds - Math.floor((performance.now() - started) / 1000));
    drawGap(`Next: ${title} in ${left} s`);
    if (left === 0) clearInterval(gapTimer);
  };
  draw();
  gapTimer = setInterval(draw, 200);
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

// Set once the performer chooses a view or folds the log, so a late get_view answer cannot undo
// the choice.
let viewChosen = false;
let logChosen = false;

function showLog(open) {
  logBox.hidden = !open;
  logToggle.setAttribute("aria-expanded", String(open));
  logToggle.textContent = open ? "Hide log" : "Show log";
  if (open) logBox.scrollTop = logBox.scrollHeight;
}

const currentView = () => (viewToggle.getAttribute("aria-pressed") === "true" ? "stage" : "console");

onPress(logToggle.parentElement, "#log-toggle", async () => {
  const open = logBox.hidden;
  logChosen = true;
  showLog(open);
  try {
    const answer = await call("set_view", { view: currentView(), log: open ? "open" : "folded" });
    if (answer?.ok !== true) appendLog(`✗ Log\n${textOf(answer?.message) || "Failed"}`);
  } catch (err) {
    appendLog(`✗ Log: ${errorText(err)}`);
  }
});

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
    if (answer?.ok === true && !logChosen) showLog(textOf(answer.log) !== "folded");
  } catch {
    // The page starts in the console view.
  }
}

// "1:23": minutes and seconds.
function clockText(seconds) {
  return `${Math.floor(seconds / 60)}:${String(seconds % 60).padStart(2, "0")}`;
}

// "1:23 / 4:05 · −2:42" from an audio-position payload; hidden while the current song has no
// time (nothing loaded, or a song that cannot be loaded). Whole seconds throughout, so elapsed
// and remaining add up to the length.
function showPosition(payload) {
  try {
    seen.position = JSON.parse(payload);
  } catch {
    return;
  }
  drawTime();
  drawBadge();
}

function drawTime() {
  const position = currentPosition();
  const millis = (value) => (Number.isFinite(value) && value > 0 ? value : 0);
  const duration = millis(position?.duration_ms);
  drawSummary();
  if (duration === 0) {
    timeBox.hidden = true;
    stageNowTime.textContent = "";
    stageProgress.hidden = true;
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
  stageBar.style.width = `${percent}%`;
  stageProgress.setAttribute("aria-valuenow", String(percent));
  stageProgress.hidden = false;
}

// Where the song stands when the page starts: a paused song sends no positions.
async function refreshPosition() {
  try {
    const answer = await call("transport_position");
    if (answer?.ok === true && seen.position === null) {
      seen.position = answer;
      drawTime();
      drawBadge();
    }
  } catch {
    // Positions come as events.
  }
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
  seen.outputs = usable.map((output) => textOf(output.description) || output.name);
  drawAlert();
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

// The music folders: the Song Book folder first (it holds the Song Book and stays), then the
// folders added; each one the app cannot find is marked.
async function refreshFolders() {
  let answer;
  try {
    answer = await call("music_folders");
  } catch {
    return;
  }
  const folders = answer?.ok === true && Array.isArray(answer.folders) ? answer.folders : [];
  foldersList.replaceChildren(
    ...folders
      .filter((folder) => typeof folder?.folder === "string")
      .map((folder) => {
        const item = document.createElement("li");
        item.append(span("path", folder.folder));
        if (folder.song_book === true) item.append(span("tag", "Song Book"));
        if (folder.exists === false) item.append(span("tag problem", "Missing"));
        if (folder.song_book !== true) {
          const remove = document.createElement("button");
          remove.type = "button";
          remove.className = "secondary";
          remove.dataset.cmd = "remove_music_folder";
          remove.dataset.folder = folder.folder;
          remove.textContent = "Remove";
          remove.setAttribute("aria-label", `Remove ${folder.folder}`);
          item.append(remove);
        }
        return item;
      }),
  );
}

// The product line of the subtitle, once product_info answered; null while it has not.
let productLine = null;

function showAfterSong(answer) {
  const choice = textOf(answer?.after_song);
  if (!afterSongLabels.has(choice)) return;
  const gap = Number.isInteger(answer?.gap_seconds) ? answer.gap_seconds : 0;
  afterSongSelect.value = choice;
  gapInput.value = String(gap);
  gapBox.hidden = choice !== "play_next";
  const label = choice === "play_next" ? `Play next (${gap} s gap)` : afterSongLabels.get(choice);
  if (productLine !== null) subtitleBox.textContent = `${productLine} · After a song: ${label}`;
}

async function refreshAfterSong() {
  try {
    const answer = await call("get_after_song");
    if (answer?.ok === true) showAfterSong(answer);
  } catch {
    // The selector stays on Stop, as the app does without the setting.
  }
}

// A change made while the previous one is saved is dropped like a press; the refill puts the
// controls back on the setting in force.
async function chooseAfterSong() {
  if (!isRunning("set_after_song")) {
    const gap = Number(gapInput.value);
    await runCmd("set_after_song", {
      after_song: afterSongSelect.value,
      gap_seconds: Number.isInteger(gap) ? gap : gapInput.value,
    });
  }
  refreshAfterSong();
}

afterSongSelect.addEventListener("change", chooseAfterSong);
gapInput.addEventListener("change", chooseAfterSong);

// A MIDI learn waits a while for a press: the seconds left count down beside a Cancel button.
let learnSeconds = 10;
let learnTimer = 0;

function startLearnCountdown(button) {
  const pedal = button.textContent.replace(/^Learn /, "");
  let left = learnSeconds;
  const draw = () => {
    midiLearnText.textContent = `Press the MIDI pedal for ${pedal} · ${left} s`;
  };
  clearInterval(learnTimer);
  draw();
  midiLearnBox.hidden = false;
  learnTimer = setInterval(() => {
    left = Math.max(0, left - 1);
    draw();
  }, 1000);
}

function endLearnCountdown() {
  clearInterval(learnTimer);
  midiLearnBox.hidden = true;
  midiLearnText.textContent = "";
}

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
    const answer = await call("midi_info");
    if (Number.isInteger(answer?.learn_seconds) && answer.learn_seconds > 0) learnSeconds = answer.learn_seconds;
    showMidi(answer?.message);
  } catch {
    midiInfo.textContent = "MIDI pedals: no answer";
  }
}

// ---- Pedals: the settings of config.hotkey.json, and presses the debounce ignored ----------------

// How long the alert line says that a pedal press was ignored.
const PEDAL_IGNORED_SECONDS = 3;

const pedalSettingsBox = document.getElementById("pedal-settings");
const pedalKeyInputs = Array.from(pedalSettingsBox.querySelectorAll("input[data-setting]"));
const pedalModifier = document.getElementById("pedal-modifier");
const pedalRequireModifier = document.getElementById("pedal-require-modifier");
const pedalDebounce = document.getElementById("pedal-debounce");
const pedalSettingsResult = document.getElementById("pedal-settings-result");

// Fills the fields from a `settings` object as pedal_settings answers it.
function showPedalSettings(settings) {
  if (typeof settings !== "object" || settings === null) return;
  for (const input of pedalKeyInputs) input.value = textOf(settings[input.dataset.setting]);
  // A modifier outside the list (a file from another computer says "Cmd") is shown as the file has it.
  const modifier = textOf(settings.modifier);
  if (!Array.from(pedalModifier.options).some((option) => option.value === modifier)) {
    pedalModifier.append(new Option(modifier, modifier));
  }
  pedalModifier.value = modifier;
  pedalRequireModifier.checked = settings.require_modifier === true;
  pedalDebounce.value = Number.isInteger(settings.debounce_ms) ? String(settings.debounce_ms) : "";
}

// What the pedals answered, without the file's path: the keystrokes and whether they run, or why not.
function showPedalResult(answer) {
  const message = textOf(answer?.message)
    .split("\n")
    .filter((line) => !line.startsWith("Config: "))
    .join("\n");
  pedalSettingsResult.textContent = answer?.ok === true ? message : `✗ ${message || "Failed"}`;
}

async function refreshPedalSettings() {
  try {
    const answer = await call("pedal_settings");
    showPedalSettings(answer?.settings);
    showPedalResult(answer);
  } catch {
    pedalSettingsResult.textContent = "Pedal settings: no answer";
  }
}

// The fields as the file takes them. A debounce that is no whole number goes as typed, so that
// the answer says why it is refused.
function pedalSettingsArgs() {
  const args = {};
  for (const input of pedalKeyInputs) args[input.dataset.setting] = input.value;
  args.modifier = pedalModifier.value;
  args.require_modifier = pedalRequireModifier.checked;
  const typed = pedalDebounce.value.trim();
  args.debounce_ms = typed !== "" && Number.isInteger(Number(typed)) ? Number(typed) : typed;
  return args;
}

onPress(pedalSettingsBox, "#pedal-settings-apply", async (button) => {
  if (isRunning("set_pedal_settings")) return;
  disarm();
  const answer = await runCmd("set_pedal_settings", pedalSettingsArgs(), button);
  if (answer) showPedalResult(answer);
  if (answer?.settings) showPedalSettings(answer.settings);
  refreshPedalProblems();
});

// ---- end of Pedals ------------------------------------------------------------------------------

async function start() {
  try {
    const info = await call("product_info");
    productLine = `${info.name} · v${info.version} · ${info.edition_label}`;
    // What happens after a song takes the place of the fixed auto-play; until its answer is in,
    // the default.
    subtitleBox.textContent = `${productLine} · After a song: Stop`;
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
        if (!status) return;
        statusEvents += 1;
        setStatus(status);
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
      listen.call(api, "pedal-ignored", (event) => showTransientAlert(event?.payload, PEDAL_IGNORED_SECONDS));
      listen.call(api, "show-changed", (event) => showSetlistPayload(textOf(event?.payload)));
      listen.call(api, "show-gap", (event) => showGap(textOf(event?.payload)));
      // Where the sound goes: lost, moved to another output, back.
      listen.call(api, "audio-output", (event) => {
        try {
          showOutputCondition(JSON.parse(textOf(event?.payload)));
        } catch {
          // A payload that is not JSON changes nothing.
        }
      });
      // An output plugged in or removed.
      listen.call(api, "audio-outputs", () => refreshOutputs());
    } catch {
      // Same as having no event interface.
    }
  }

  refreshView();
  refreshSetlist();
  refreshOutputs();
  refreshOutputCondition();
  refreshPosition();
  refreshFolders();
  refreshAfterSong();
  refreshMidi();
  refreshPedalSettings();
  // The hint sits at the foot of the page; the log, in view, says it once too.
  refreshPedalProblems().then((shown) => {
    if (shown) appendLog(`Foot pedal problems\n${shown}`);
  });
  await refreshStatus();
  // The show's changes come as events; this poll only fills in what came without one, and an
  // event that overtakes its answer wins (see refreshStatus).
  setInterval(refreshStatus, 5000);
}

// The stage view's clock: hours and minutes.
function drawClock() {
  const time = new Date().toLocaleTimeString("en-US", { hourCycle: "h23", hour: "2-digit", minute: "2-digit" });
  if (stageClock.textContent !== time) stageClock.textContent = time;
}

drawClock();
setInterval(drawClock, 1000);

start();
