/*
 * The edit form of a replay. The form holds the request line, the head's lines and the body; what is sent is exactly
 * those bytes, lines ended by CRLF, with the Content-Length fixed to the body if the box is
 * ticked. A body that is no plain text is edited as hex bytes, so no byte is lost to a text
 * decoding; a text box only holds line feeds, so a body with CRLF line ends is edited with
 * line feeds and sent with CRLF.
 *
 * Loaded by the inspector page (window.KelvoEdit) and by node (module.exports) alike.
 */
(function (root) {
  "use strict";

  var Format = root.KelvoFormat || require("./format.js");
  var Bytes = root.KelvoBytes || require("./bytes.js");
  var Records = root.KelvoRecords || require("./records.js");
  var hex2 = Format.hex2;
  var base64Bytes = Bytes.base64Bytes;
  var utf8Text = Bytes.utf8Text;
  var headerPairs = Records.headerPairs;
  var cutNote = Records.cutNote;

  var BODY_MODES = [
    {id: "text", label: "text"},
    {id: "crlf", label: "text, CRLF line ends"},
    {id: "hex", label: "hex bytes"}
  ];

  function hexLines(bytes) {
    var lines = [];
    for (var start = 0; start < bytes.length; start += 16) {
      var line = [];
      for (var i = start; i < Math.min(start + 16, bytes.length); i++) {
        line.push(hex2(bytes[i]));
      }
      lines.push(line.join(" "));
    }
    return lines.join("\n");
  }

  function bodyModeOf(bytes) {
    var text = utf8Text(bytes);
    if (text === null || /[\u0000-\u0008\u000b\u000c\u000e-\u001f\u007f]/.test(text)) {
      return "hex";
    }
    var noCrlf = text.replace(/\r\n/g, "");
    var crlf = text.indexOf("\r\n") >= 0;
    // A lone CR, or CRLF beside bare LF: a text box would lose which line end each line had.
    if (/\r/.test(noCrlf) || (crlf && noCrlf.indexOf("\n") >= 0)) {
      return "hex";
    }
    return crlf ? "crlf" : "text";
  }

  function bodyShown(bytes, mode) {
    if (mode === "hex") {
      return hexLines(bytes);
    }
    var text = new root.TextDecoder("utf-8").decode(bytes);
    return mode === "crlf" ? text.replace(/\r\n/g, "\n") : text;
  }

  // The body's bytes as the form shows them in `mode`; throws when the hex is no hex.
  function bodyBytes(shown, mode) {
    if (mode === "hex") {
      var digits = shown.replace(/\s+/g, "");
      if (!/^([0-9a-fA-F]{2})*$/.test(digits)) {
        throw new Error("the body is not hex bytes (two hex digits a byte)");
      }
      var bytes = new Uint8Array(digits.length / 2);
      for (var i = 0; i < bytes.length; i++) {
        bytes[i] = parseInt(digits.substr(i * 2, 2), 16);
      }
      return bytes;
    }
    var text = shown.replace(/\r\n/g, "\n");
    return new root.TextEncoder().encode(mode === "crlf" ? text.replace(/\n/g, "\r\n") : text);
  }

  // The request's bytes as the form holds them.
  function editedRequest(form) {
    var lines = [form.method.trim() + " " + form.target.trim() + " " + form.version.trim()];
    form.headers.split(/\r?\n/).forEach(function (line) {
      if (line.trim()) {  // a blank line would end the head early
        lines.push(line);
      }
    });
    var head = new root.TextEncoder().encode(lines.join("\r\n") + "\r\n\r\n");
    var body = bodyBytes(form.body, form.bodyMode);
    var all = new Uint8Array(head.length + body.length);
    all.set(head, 0);
    all.set(body, head.length);
    return all;
  }

  // The Host line of the raw head: the record's headers leave Host out.
  function hostLine(raw) {
    var head = "";
    try {
      head = root.atob((raw || "").slice(0, 8192));
    } catch (e) {
      return null;
    }
    var lines = head.split("\r\n\r\n")[0].split("\r\n");
    for (var i = 1; i < lines.length; i++) {
      if (/^host:/i.test(lines[i])) {
        return new root.TextDecoder("utf-8").decode(Uint8Array.from(lines[i], function (c) {
          return c.charCodeAt(0);
        }));
      }
    }
    return null;
  }

  function editFormOf(txn) {
    var bytes = base64Bytes(txn.Req.Body.Text);
    var mode = bodyModeOf(bytes);
    var lines = [];
    var host = hostLine(txn.Req.Raw);
    if (host !== null) {
      lines.push(host);
    }
    headerPairs(txn.Req.Header).forEach(function (pair) {
      lines.push(pair[0] + ": " + pair[1]);
    });
    return {
      method: txn.Method,
      target: txn.Target,
      version: txn.Proto || "HTTP/1.1",
      headers: lines.join("\n"),
      body: bodyShown(bytes, mode),
      bodyMode: mode,
      shownMode: mode,
      fixLength: true,
      cut: cutNote(txn.Req.Body)
    };
  }

  var api = {
    BODY_MODES: BODY_MODES,
    bodyModeOf: bodyModeOf,
    bodyShown: bodyShown,
    bodyBytes: bodyBytes,
    editedRequest: editedRequest,
    hostLine: hostLine,
    editFormOf: editFormOf
  };
  if (typeof module === "object" && module.exports) {
    module.exports = api;
  } else {
    root.KelvoEdit = api;
  }
})(typeof window !== "undefined" ? window : globalThis);
