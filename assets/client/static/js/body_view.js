/*
 * A message and its body made ready for the detail: the body's bytes, its text
 * pretty-printed and highlighted, an image's address, the raw bytes as hex, and the name a
 * downloaded body gets. Loaded by the inspector page (window.KelvoBodies, after
 * vkbeautify, highlight.js and base64.js) and by node (module.exports) alike.
 */
(function (root) {
  "use strict";

  var Format = root.KelvoFormat || require("./format.js");
  var Bytes = root.KelvoBytes || require("./bytes.js");
  var Records = root.KelvoRecords || require("./records.js");
  var hexRepr = Format.hexRepr;
  var formatBytes = Format.formatBytes;
  var escapeHtml = Format.escapeHtml;
  var base64Bytes = Bytes.base64Bytes;
  var utf8Text = Bytes.utf8Text;
  var firstHeader = Records.firstHeader;

  var HIGHLIGHT_CLASS = {
    "text/xml": "xml",
    "application/xml": "xml",
    "text/html": "xml",
    "text/css": "css",
    "application/json": "json",
    "text/javascript": "javascript",
    "application/javascript": "javascript"
  };

  // --- Bodies -------------------------------------------------------------------------------

  // Shows `text` in the body view: pretty-printed where it is XML or JSON without an error, then
  // highlighted in its class (or only escaped).
  function showText(body, text) {
    var cls = HIGHLIGHT_CLASS[body.ContentType];
    if (!body.Error) {
      try {
        if (cls === "xml" && body.ContentType !== "text/html") {
          text = root.vkbeautify.xml(text);
        } else if (cls === "json") {
          text = root.vkbeautify.json(text);
        }
      } catch (e) {
        // Shown as it came.
      }
    }
    body.text = text;
    var html;
    try {
      html = cls ? root.hljs.highlight(text, {language: cls, ignoreIllegals: true}).value : null;
    } catch (e) {
      html = null;
    }
    body.html = html === null ? escapeHtml(text) : html;
  }

  // The client decodes a content-encoded body once, bounded, and sends the result with a note
  // (Decoded, Decoding); the page shows that and decodes nothing itself.
  function prepareBody(body, header, binary) {
    body.isForm = body.ContentType === "application/x-www-form-urlencoded";
    body.exists = body.Length > 0;
    body.captured = base64Bytes(body.Text);
    body.truncated = body.captured.length < body.Length;
    body.encoding = firstHeader(header, "Content-Encoding");
    body.codingNote = body.Decoding || "";
    body.decoded = !!body.Decoded;
    body.bytes = body.decoded ? base64Bytes(body.Decoded) : body.captured;
    body.isImage = /^image\//.test(body.ContentType) && (body.decoded || !body.encoding);
    if (body.isImage) {
      body.imageUrl = "data:" + body.ContentType + ";base64," + (body.decoded ? body.Decoded : body.Text);
    }
    // Kept for callers that wait for a body to be shown as it will stay: it already is.
    body.ready = Promise.resolve();
    if (body.decoded) {
      var text = utf8Text(body.bytes);
      body.binaryDecoded = text === null;
      showText(body, text === null ? "" : text);
    } else {
      showText(body, binary || body.codingNote ? "" : root.Base64.decode(body.Text).text);
    }
  }

  function prepareMessage(msg) {
    var raw = root.Base64.decode(msg.Raw);
    msg.RawBytes = hexRepr(raw.bytes);
    msg.RawText = msg.Binary ? "" : raw.text;
    if (msg.Wire !== undefined) {
      // The request exactly as it came; bytes that are no UTF-8 in hex.
      var wire = root.Base64.decode(msg.Wire);
      var wireText = utf8Text(new Uint8Array(wire.bytes));
      msg.WireText = wireText === null ? hexRepr(wire.bytes) : wireText;
      // The capture keeps the head and a body's worth after it; say so when more came.
      msg.WireCut = msg.WireTruncated ?
          "cut: only the first " + formatBytes(wire.bytes.length) + " bytes are kept" : "";
    }
    prepareBody(msg.Body, msg.Header, msg.Binary);
  }

  function fileNameOf(path, contentType) {
    var name = (path || "").split("?")[0].split("/").pop() || "body";
    if (name.indexOf(".") < 0) {
      var ext = {"application/json": ".json", "text/html": ".html", "text/plain": ".txt",
                 "application/xml": ".xml", "text/xml": ".xml", "image/png": ".png",
                 "image/jpeg": ".jpg", "image/gif": ".gif", "text/css": ".css"}[contentType];
      name += ext || ".bin";
    }
    return name;
  }


  var api = {
    prepareBody: prepareBody,
    prepareMessage: prepareMessage,
    fileNameOf: fileNameOf
  };
  if (typeof module === "object" && module.exports) {
    module.exports = api;
  } else {
    root.KelvoBodies = api;
  }
})(typeof window !== "undefined" ? window : globalThis);
