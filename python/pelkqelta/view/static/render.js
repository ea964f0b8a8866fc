// Drawing of column envelopes on a canvas. Pure functions, no state: the page (view.js) keeps
// what to draw and calls drawPanel for each stream when new data came.
"use strict";

const QeltaRender = (() => {
  const COLOURS = ["#1f77b4", "#d62728", "#2ca02c", "#9467bd"];
  const MARGIN = { left: 56, right: 8, top: 6, bottom: 18 };

  // About `count` round values between lo and hi (1, 2 or 5 times a power of ten apart).
  function niceTicks(lo, hi, count) {
    if (!(hi > lo) || !isFinite(lo) || !isFinite(hi)) return [];
    const rough = (hi - lo) / Math.max(1, count);
    const power = Math.pow(10, Math.floor(Math.log10(rough)));
    const step = [1, 2, 5, 10].map((m) => m * power).find((s) => s >= rough);
    const ticks = [];
    for (let v = Math.ceil(lo / step) * step; v <= hi + step * 1e-9; v += step) {
      ticks.push(Math.abs(v) < step * 1e-9 ? 0 : v);
    }
    return ticks;
  }

  // The smallest minimum and largest maximum of all channels (NaN columns skipped), widened a
  // little so that lines never touch the frame; a flat signal gets a range of its own.
  function valueRange(channels) {
    let lo = Infinity;
    let hi = -Infinity;
    for (const { lows, highs } of channels) {
      for (let i = 0; i < lows.length; i++) {
        if (lows[i] < lo) lo = lows[i];
        if (highs[i] > hi) hi = highs[i];
      }
    }
    if (!isFinite(lo)) return null;
    if (hi === lo) return [lo - 1, hi + 1];
    const pad = (hi - lo) * 0.05;
    return [lo - pad, hi + pad];
  }

  // One channel: each column a vertical stroke from its maximum to its minimum, joined to the
  // column before it, so a single sample's spike is drawn at full height. Empty columns (NaN)
  // break the line.
  function drawEnvelope(ctx, lows, highs, x0, width, y) {
    const n = lows.length;
    const dx = width / n;
    ctx.beginPath();
    let drawing = false;
    for (let i = 0; i < n; i++) {
      const lo = lows[i];
      const hi = highs[i];
      if (lo !== lo) {
        drawing = false;
        continue;
      }
      const x = x0 + (i + 0.5) * dx;
      if (drawing) ctx.lineTo(x, y(hi));
      else ctx.moveTo(x, y(hi));
      ctx.lineTo(x, y(lo) + (lo === hi ? 0.5 : 0));
      drawing = true;
    }
    ctx.stroke();
  }

  // A stream's panel: frame, grid, value and time labels, a line per channel. `panel` holds
  // channels [{lows, highs}], range [lo, hi], window (seconds shown), endAgo (seconds between
  // the right edge and now) and title.
  function drawPanel(canvas, panel) {
    const ctx = canvas.getContext("2d");
    const w = canvas.width;
    const h = canvas.height;
    ctx.fillStyle = "#ffffff";
    ctx.fillRect(0, 0, w, h);
    const plotW = w - MARGIN.left - MARGIN.right;
    const plotH = h - MARGIN.top - MARGIN.bottom;
    const [lo, hi] = panel.range || [-1, 1];
    const y = (v) => MARGIN.top + plotH - ((v - lo) / (hi - lo)) * plotH;
    ctx.font = "11px sans-serif";
    ctx.strokeStyle = "#e4e4e4";
    ctx.fillStyle = "#555555";
    ctx.lineWidth = 1;
    ctx.textAlign = "right";
    ctx.textBaseline = "middle";
    for (const v of niceTicks(lo, hi, 4)) {
      const yy = Math.round(y(v)) + 0.5;
      ctx.beginPath();
      ctx.moveTo(MARGIN.left, yy);
      ctx.lineTo(w - MARGIN.right, yy);
      ctx.stroke();
      ctx.fillText(String(+v.toPrecision(6)), MARGIN.left - 4, yy);
    }
    ctx.textAlign = "center";
    ctx.textBaseline = "top";
    const ago = panel.endAgo || 0;
    for (const t of niceTicks(-panel.window - ago, -ago, 6)) {
      const xx = Math.round(MARGIN.left + ((t + panel.window + ago) / panel.window) * plotW) + 0.5;
      ctx.beginPath();
      ctx.moveTo(xx, MARGIN.top);
      ctx.lineTo(xx, MARGIN.top + plotH);
      ctx.stroke();
      ctx.fillText(`${+t.toPrecision(4)} s`, xx, MARGIN.top + plotH + 3);
    }
    ctx.save();
    ctx.beginPath();
    ctx.rect(MARGIN.left, MARGIN.top, plotW, plotH);
    ctx.clip();
    ctx.lineWidth = 1.25;
    panel.channels.forEach((c, i) => {
      ctx.strokeStyle = COLOURS[i % COLOURS.length];
      drawEnvelope(ctx, c.lows, c.highs, MARGIN.left, plotW, y);
    });
    ctx.restore();
    ctx.strokeStyle = "#999999";
    ctx.strokeRect(MARGIN.left + 0.5, MARGIN.top + 0.5, plotW - 1, plotH - 1);
    if (panel.title) {
      ctx.textAlign = "left";
      ctx.fillStyle = "#222222";
      ctx.fillText(panel.title, MARGIN.left + 6, MARGIN.top + 3);
    }
  }

  // One binary frame of the server (layout in the server's frames.py) as plain objects; the
  // arrays are views into `buffer`, not copies.
  function decodeFrame(buffer) {
    const d = new DataView(buffer);
    const magic = String.fromCharCode(d.getUint8(0), d.getUint8(1), d.getUint8(2), d.getUint8(3));
    if (magic !== "QVF1") throw new Error("not a view frame");
    const frame = {
      hub: d.getUint16(4, true),
      columnMs: d.getUint32(8, true),
      columns: d.getUint32(12, true),
      firstColumn: d.getFloat64(16, true),
      streams: [],
    };
    let at = 24;
    const n = frame.columns;
    for (let s = d.getUint16(6, true); s > 0; s--) {
      const stream = {
        kind: d.getUint8(at),
        index: d.getUint8(at + 1),
        rate: d.getFloat32(at + 4, true),
        newest: d.getFloat64(at + 8, true),
        channels: [],
      };
      const count = d.getUint8(at + 2);
      at += 16;
      for (let c = 0; c < count; c++) {
        stream.channels.push({
          lows: new Float32Array(buffer, at + c * n * 4, n),
          highs: new Float32Array(buffer, at + (count + c) * n * 4, n),
        });
      }
      at += 8 * count * n;
      frame.streams.push(stream);
    }
    return frame;
  }

  return { niceTicks, valueRange, drawEnvelope, drawPanel, decodeFrame, MARGIN };
})();
