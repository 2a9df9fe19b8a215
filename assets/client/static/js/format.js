/*
 * How the inspector page writes numbers: durations, byte counts, times, hex dumps, and a
 * record's phases as the detail's bar draws them. Loaded by the inspector page
 * (window.KelvoFormat) and by node (module.exports) alike.
 */
(function (root) {
  "use strict";

  // Nanoseconds as "12ms", "1.5s": two decimals at most, no trailing zeros.
  function formatDuration(ns) {
    var ms = ns / 1000000;
    if (ms > 1000) {
      return Math.round(ms / 1000 * 100) / 100 + "s";
    }
    return Math.round(ms * 100) / 100 + "ms";
  }

  function formatBytes(n) {
    return n.toLocaleString("en-US");
  }

  function pad2(n) {
    return (n < 10 ? "0" : "") + n;
  }

  function hex2(b) {
    return (b < 16 ? "0" : "") + b.toString(16);
  }

  // 8 bytes a line: the bytes in hex, a tab, the same bytes as characters.
  function hexRepr(bytes) {
    var lines = [];
    for (var start = 0; start < bytes.length; start += 8) {
      var hex = "";
      var chars = "";
      var end = Math.min(start + 8, bytes.length);
      for (var i = start; i < end; i++) {
        hex += hex2(bytes[i]) + " ";
        chars += (bytes[i] >= 0x20 && bytes[i] <= 0x7e ? String.fromCharCode(bytes[i]) : ".") + " ";
      }
      for (var pad = end - start; pad < 8; pad++) {
        hex += "   ";
      }
      lines.push(hex + "\t" + chars);
    }
    return lines.join("\n");
  }

  function escapeHtml(text) {
    return text.replace(/&/g, "&amp;").replace(/</g, "&lt;").replace(/>/g, "&gt;");
  }

  // --- Timings ------------------------------------------------------------------------------

  // The record's phases (milliseconds) as the detail's bar draws them: each phase's share of
  // their sum; null when none was measured.
  function waterfallOf(timings) {
    if (!timings) {
      return null;
    }
    var phases = [["Send", "send"], ["Wait", "wait"], ["Receive", "receive"]].map(function (p) {
      return {name: p[0], cls: p[1], ms: timings[p[0]] || 0};
    });
    var total = phases.reduce(function (sum, p) {
      return sum + p.ms;
    }, 0);
    if (!(total > 0)) {
      return null;
    }
    phases.forEach(function (p) {
      p.text = formatDuration(p.ms * 1000000);
      p.style = {width: (p.ms / total * 100).toFixed(2) + "%"};
    });
    return {phases: phases, total: formatDuration(total * 1000000)};
  }

  var api = {
    formatDuration: formatDuration,
    formatBytes: formatBytes,
    pad2: pad2,
    hex2: hex2,
    hexRepr: hexRepr,
    escapeHtml: escapeHtml,
    waterfallOf: waterfallOf
  };
  if (typeof module === "object" && module.exports) {
    module.exports = api;
  } else {
    root.KelvoFormat = api;
  }
})(typeof window !== "undefined" ? window : globalThis);
