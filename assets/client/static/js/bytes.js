/*
 * Bytes of a captured message: Base64 to bytes and back, and the bytes as UTF-8 text where
 * they are. Loaded by the inspector page (window.KelvoBytes) and by node (module.exports)
 * alike.
 */
(function (root) {
  "use strict";

  function base64Bytes(text) {
    var binary = root.atob(text || "");
    var bytes = new Uint8Array(binary.length);
    for (var i = 0; i < binary.length; i++) {
      bytes[i] = binary.charCodeAt(i);
    }
    return bytes;
  }

  // The bytes as text when they are UTF-8, else null.
  function utf8Text(bytes) {
    try {
      return new root.TextDecoder("utf-8", {fatal: true}).decode(bytes);
    } catch (e) {
      return null;
    }
  }

  function bytesBase64(bytes) {
    var binary = "";
    for (var i = 0; i < bytes.length; i += 0x8000) {
      binary += String.fromCharCode.apply(null, bytes.subarray(i, i + 0x8000));
    }
    return root.btoa(binary);
  }

  var api = {
    base64Bytes: base64Bytes,
    utf8Text: utf8Text,
    bytesBase64: bytesBase64
  };
  if (typeof module === "object" && module.exports) {
    module.exports = api;
  } else {
    root.KelvoBytes = api;
  }
})(typeof window !== "undefined" ? window : globalThis);
