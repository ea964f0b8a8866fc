// The page: one column per hub, one canvas per stream, fed by the server's WebSocket. Frames
// are drawn once each, in the browser's next animation frame; nothing runs while nothing comes.
"use strict";

const view = {
  hubs: [], // per hub: {info, element, streams: [{canvas, title, frame}], status}
  control: false,
  paused: false,
  yZoom: 1,
  socket: null,
  pending: false,
  nextId: 1,
  stats: { frames: 0, drawn: 0, latency: [], lastFrameAt: 0 },
};
window.qeltaView = view;

const $ = (id) => document.getElementById(id);
const make = (tag, props = {}, ...children) => {
  const e = Object.assign(document.createElement(tag), props);
  for (const c of children) e.append(c);
  return e;
};

function windowSeconds() {
  return Number($("window").value);
}

function plotColumns() {
  const canvas = document.querySelector(".stream canvas");
  const width = canvas ? canvas.clientWidth : 800;
  return Math.max(10, Math.round(width * (window.devicePixelRatio || 1)) -
    QeltaRender.MARGIN.left - QeltaRender.MARGIN.right);
}

// A recording's window ends at the position chosen with the slider (null: at its end).
function recordingEnd() {
  const span = view.span;
  const slider = $("position");
  if (!span || Number(slider.value) >= Number(slider.max)) return null;
  return span[0] + ((span[1] - span[0]) * Number(slider.value)) / Number(slider.max);
}

function sendView() {
  send({ type: "view", window: windowSeconds(), columns: plotColumns(), paused: view.paused, at: recordingEnd() });
}

function showPosition() {
  const end = recordingEnd();
  const at = end === null ? (view.span ? view.span[1] : 0) : end;
  $("position-text").textContent = at ? `${new Date(at * 1000).toISOString().replace("T", " ").slice(0, 23)}${end === null ? " (end)" : ""}` : "";
}

function send(message) {
  if (view.socket && view.socket.readyState === WebSocket.OPEN) {
    view.socket.send(JSON.stringify(message));
    return true;
  }
  return false;
}

// ---- Hubs' panels --------------------------------------------------------------------------

function buildHubs(hello) {
  const main = $("hubs");
  main.replaceChildren();
  view.hubs = hello.hubs.map((info, number) => {
    const state = make("span", { className: "state", textContent: "connecting" });
    const facts = make("dl");
    const hub = {
      info,
      number,
      state,
      facts,
      element: make("section", { className: "hub down" },
        make("h2", { textContent: info.name === info.host ? info.name : `${info.name} (${info.host})` }),
        state, facts),
      streams: [],
    };
    hub.element.dataset.hub = String(number);
    for (const s of info.streams) {
      const canvas = make("canvas");
      canvas.addEventListener("wheel", zoomWithWheel, { passive: false });
      const element = make("div", { className: "stream" }, canvas);
      element.dataset.stream = s.stream;
      hub.element.append(element);
      hub.streams.push({ id: s.stream, canvas, frame: null, rate: 0 });
    }
    if (hello.control) hub.element.append(controlPanel(hub));
    main.append(hub.element);
    return hub;
  });
  resizeCanvases();
}

function resizeCanvases() {
  const ratio = window.devicePixelRatio || 1;
  for (const hub of view.hubs) {
    for (const s of hub.streams) {
      s.canvas.width = Math.max(100, Math.round(s.canvas.clientWidth * ratio));
      s.canvas.height = Math.max(60, Math.round(s.canvas.clientHeight * ratio));
    }
  }
  sendView();
  scheduleDraw();
}

function fact(dl, name, value) {
  dl.append(make("dt", { textContent: name }), make("dd", { textContent: value }));
}

function showStatus(status) {
  const hub = view.hubs[status.hub];
  if (!hub) return;
  hub.status = status;
  if (status.span) {
    const [first, last] = status.span;
    view.span = view.span ? [Math.min(view.span[0], first), Math.max(view.span[1], last)] : [first, last];
    $("scroll").hidden = false;
    showPosition();
  }
  let text = status.state;
  if (status.state === "recording") text = status.reason ? `recording: ${status.reason}` : "recording";
  else if (status.state === "connected" && status.silent > 0) text = `connected, silent for ${status.silent} s`;
  else if (status.state === "lost") text = `lost: ${status.reason}`;
  else if (status.state === "reconnecting") {
    text = `reconnecting (attempt ${status.attempt})${status.reason ? ": " + status.reason : ""}`;
  }
  hub.state.textContent = text;
  const up = (status.state === "connected" && !(status.silent > 0)) || (status.state === "recording" && !status.reason);
  hub.element.classList.toggle("down", !up);
  hub.element.classList.toggle("connected", up);
  hub.facts.replaceChildren();
  for (const s of status.streams) {
    fact(hub.facts, `stream ${s.stream}`, `${s.rate} samples/s, ${s.received} received, ${s.gaps} gaps`);
    const stream = hub.streams.find((x) => x.id === s.stream);
    if (stream) stream.rate = s.rate;
  }
  if (status.loss) fact(hub.facts, "loss statistics", JSON.stringify(status.loss));
  if (status.loss_error) fact(hub.facts, "loss statistics", status.loss_error);
  if (status.device) fact(hub.facts, "device information", status.device);
  scheduleDraw();
}

// ---- Drawing -------------------------------------------------------------------------------

function scheduleDraw() {
  if (!view.pending) {
    view.pending = true;
    requestAnimationFrame(draw);
  }
}

function draw() {
  view.pending = false;
  const now = Date.now() / 1000;
  let newest = 0;
  for (const hub of view.hubs) {
    for (const s of hub.streams) {
      const f = s.frame;
      if (!f) continue;
      // Without autoscale each panel keeps the range it had when autoscale was turned off.
      let range = s.fixedRange;
      if (!range || $("autoscale").checked) {
        range = QeltaRender.valueRange(f.stream.channels) || [-1, 1];
        s.fixedRange = $("autoscale").checked ? null : range;
      }
      const middle = (range[0] + range[1]) / 2;
      const half = (range[1] - range[0]) / 2 / view.yZoom;
      const end = ((f.firstColumn + f.columns) * f.columnMs) / 1000;
      QeltaRender.drawPanel(s.canvas, {
        channels: f.stream.channels,
        range: [middle - half, middle + half],
        window: (f.columns * f.columnMs) / 1000,
        endAgo: view.paused && !hub.info.recording ? Math.max(0, now - end) : 0,
        title: `stream ${s.id}: ${s.rate} samples/s`,
      });
      newest = Math.max(newest, f.stream.newest);
    }
  }
  if (newest > 0 && !view.paused && !view.span) {
    view.stats.drawn++;
    view.stats.latency.push(now - newest);
    if (view.stats.latency.length > 1000) view.stats.latency.shift();
  }
}

function takeFrame(buffer) {
  if (view.paused) return;
  const frame = QeltaRender.decodeFrame(buffer);
  const hub = view.hubs[frame.hub];
  if (!hub) return;
  view.stats.frames++;
  view.stats.lastFrameAt = Date.now();
  for (const stream of frame.streams) {
    const s = hub.streams.find((x) => x.id === `${stream.kind}:${stream.index}`);
    if (s) s.frame = { ...frame, stream };
  }
  scheduleDraw();
}

function zoomWithWheel(event) {
  event.preventDefault();
  const inward = event.deltaY < 0;
  if (event.shiftKey) {
    view.yZoom = Math.min(1000, Math.max(0.01, view.yZoom * (inward ? 1.25 : 0.8)));
  } else {
    const choices = [...$("window").options].map((o) => Number(o.value));
    const at = choices.indexOf(windowSeconds());
    $("window").value = String(choices[Math.min(choices.length - 1, Math.max(0, at + (inward ? -1 : 1)))]);
    sendView();
  }
  scheduleDraw();
}

// ---- Settings (with --control) -------------------------------------------------------------

const answers = new Map(); // request id -> function(answer)

function ask(message, then) {
  const id = view.nextId++;
  answers.set(id, then);
  if (!send({ ...message, id })) then({ ok: false, error: "not connected to the server" });
}

function controlPanel(hub) {
  const what = make("select", { className: "what" });
  for (const name of view.settings) what.append(make("option", { value: name, textContent: name }));
  const text = make("textarea", { className: "json", spellcheck: false });
  const answer = make("div", { className: "answer" });
  const confirm = make("div", { className: "confirm", hidden: true });
  const show = (reply, prefix = "") => {
    answer.classList.toggle("refused", !reply.ok);
    answer.textContent = reply.ok ? prefix + reply.text : reply.error;
  };
  // A change goes to the hub only from the confirmation box, which says what will be sent.
  const offer = (summary, request) => {
    confirm.replaceChildren(
      make("div", { textContent: `Send to ${hub.info.name}: ${summary}` }),
      make("button", {
        className: "yes", type: "button", textContent: "Confirm",
        onclick: () => {
          confirm.hidden = true;
          answer.textContent = "sending…";
          answer.classList.remove("refused");
          ask(request, (reply) => show(reply, "the hub holds now:\n"));
        },
      }),
      make("button", { className: "no", type: "button", textContent: "Cancel", onclick: () => { confirm.hidden = true; } }));
    confirm.hidden = false;
  };
  const read = make("button", {
    className: "read", type: "button", textContent: "Read",
    onclick: () => ask({ type: "read", hub: hub.number, what: what.value }, (reply) => {
      if (reply.ok) text.value = reply.text;
      show(reply, "read from the hub:\n");
    }),
  });
  const change = make("button", {
    className: "send", type: "button", textContent: "Send…",
    onclick: () => ask({ type: "check", hub: hub.number, what: what.value, text: text.value }, (reply) => {
      if (!reply.ok) return show(reply);
      confirm.hidden = true;
      offer(`${what.value} ${reply.text}`, { type: "write", hub: hub.number, what: what.value, text: reply.text });
    }),
  });
  const command = (name) => make("button", {
    className: name, type: "button", textContent: `${name[0].toUpperCase()}${name.slice(1)} streaming…`,
    onclick: () => offer(`${name} streaming`, { type: "command", hub: hub.number, what: name }),
  });
  return make("div", { className: "control" }, what, read, change, command("start"), command("stop"),
    text, confirm, answer);
}

// ---- The server ----------------------------------------------------------------------------

function connect() {
  const socket = new WebSocket(`ws://${location.host}/ws`);
  socket.binaryType = "arraybuffer";
  view.socket = socket;
  socket.onopen = () => {
    $("server").textContent = "connected to the server";
    $("server").classList.remove("down");
  };
  socket.onmessage = (event) => {
    if (typeof event.data !== "string") return takeFrame(event.data);
    const message = JSON.parse(event.data);
    if (message.type === "hello") {
      view.control = message.control;
      view.settings = message.settings;
      $("listen").textContent = `served on ${message.listen}${message.loopback ? "" : " (reachable from other machines)"}` +
        (message.control ? "; settings can be changed (--control)" : "; read only");
      $("listen").classList.toggle("exposed", !message.loopback);
      buildHubs(message);
    } else if (message.type === "status") {
      showStatus(message);
    } else if (message.type === "answer") {
      const then = answers.get(message.id);
      answers.delete(message.id);
      if (then) then(message);
    }
  };
  socket.onclose = () => {
    $("server").textContent = "server gone; retrying…";
    $("server").classList.add("down");
    for (const hub of view.hubs) hub.element.classList.add("down");
    setTimeout(connect, 1000);
  };
}

$("window").addEventListener("change", sendView);
$("position").addEventListener("input", () => {
  showPosition();
  sendView();
});
$("pause").addEventListener("click", () => {
  view.paused = !view.paused;
  $("pause").textContent = view.paused ? "Resume" : "Pause";
  sendView();
  scheduleDraw();
});
$("autoscale").addEventListener("change", () => {
  for (const hub of view.hubs) for (const s of hub.streams) s.fixedRange = null;
  scheduleDraw();
});
$("zoom-in").addEventListener("click", () => { view.yZoom *= 1.25; scheduleDraw(); });
$("zoom-out").addEventListener("click", () => { view.yZoom *= 0.8; scheduleDraw(); });
window.addEventListener("resize", resizeCanvases);
connect();
