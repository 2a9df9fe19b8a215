/*
 * A replay beside its original: the two answers' status, time and size, the headers that
 * differ, and a line diff of text bodies. Loaded by the inspector page (window.KelvoCompare)
 * and by node (module.exports) alike.
 */
(function (root) {
  "use strict";

  var Format = root.KelvoFormat || require("./format.js");
  var Bytes = root.KelvoBytes || require("./bytes.js");
  var Records = root.KelvoRecords || require("./records.js");
  var Diff = root.KelvoDiff || require("./line_diff.js");
  var formatDuration = Format.formatDuration;
  var formatBytes = Format.formatBytes;
  var base64Bytes = Bytes.base64Bytes;
  var utf8Text = Bytes.utf8Text;
  var rowOfRecord = Records.rowOfRecord;
  var convert = Records.convert;
  var cutNote = Records.cutNote;

  function headerText(header, name) {
    var values = header && header[name];
    return values ? values.join(", ") : null;
  }

  function answerBytes(body) {
    if (!body) {
      return new Uint8Array(0);
    }
    return base64Bytes(body.Decoded || body.Text);
  }

  function sameBytes(a, b) {
    if (a.length !== b.length) {
      return false;
    }
    for (var i = 0; i < a.length; i++) {
      if (a[i] !== b[i]) {
        return false;
      }
    }
    return true;
  }

  // The two answers of an original and its replay (full records): status, time and size side
  // by side, the headers whose values differ, and a line diff of text bodies.
  function compareAnswers(original, replay) {
    var left = original.Resp || {};
    var right = replay.Resp || {};
    var sides = [original, replay].map(function (record) {
      var resp = record.Resp || {};
      return {
        time: convert(rowOfRecord(record)).TimeText,
        status: resp.Status || "(no answer yet)",
        duration: resp.Status ? formatDuration(record.Duration) : "",
        size: resp.Body ? formatBytes(resp.Body.Length) + " bytes" : ""
      };
    });
    var names = {};
    Object.keys(left.Header || {}).concat(Object.keys(right.Header || {})).forEach(function (name) {
      names[name] = true;
    });
    var headers = Object.keys(names).sort().map(function (name) {
      return {name: name, left: headerText(left.Header, name), right: headerText(right.Header, name)};
    }).filter(function (h) {
      return h.left !== h.right;
    });
    var a = answerBytes(left.Body);
    var b = answerBytes(right.Body);
    var textA = utf8Text(a);
    var textB = utf8Text(b);
    var body = {lines: [], note: ""};
    if (textA === null || textB === null) {
      body.note = sameBytes(a, b) ? "The bodies are the same " + formatBytes(a.length) + " bytes." :
          "Binary bodies, not the same: " + formatBytes(a.length) + " and " + formatBytes(b.length) +
          " bytes.";
    } else {
      var diff = Diff.lineDiff(textA, textB);
      var changed = diff.lines.some(function (line) {
        return line.op !== "same";
      });
      if (!changed) {
        body.note = textA === "" ? "Both bodies are empty." :
            "The bodies are the same (" + formatBytes(diff.lines.length) + " lines).";
      } else {
        body.lines = diff.lines;
      }
      if (diff.cut) {
        body.note += (body.note ? " " : "") + "Only the first " + formatBytes(Diff.MAX_LINES) +
            " lines of each body were compared.";
      }
    }
    [left, right].forEach(function (resp, i) {
      var cut = resp.Body ? cutNote(resp.Body) : null;
      if (cut) {
        body.note += (body.note ? " " : "") + (i ? "The replay's " : "The original's ") + cut + ".";
      }
    });
    return {sides: sides, headers: headers, body: body};
  }

  var api = {
    compareAnswers: compareAnswers
  };
  if (typeof module === "object" && module.exports) {
    module.exports = api;
  } else {
    root.KelvoCompare = api;
  }
})(typeof window !== "undefined" ? window : globalThis);
