/*
 * Base64 for the inspector page: window.Base64.
 *
 *   Base64.decode(text) -> {bytes: [...], text: "..."}
 *     text is standard Base64 (characters outside the alphabet are skipped); bytes are the
 *     decoded byte values, text those bytes read as UTF-8: a byte below 0x80 is one character,
 *     0xC0..0xDF starts a two-byte sequence, 0xF0..0xF7 a four-byte one, any other byte a
 *     three-byte one. Bytes missing at the end of a sequence count as zero bits.
 *
 *   Base64.encode(text) -> Base64 of the text as UTF-8, "\r\n" taken as "\n".
 */
(function (window) {
  "use strict";

  var ALPHABET = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  var VALUE = {};
  for (var i = 0; i < ALPHABET.length; i++) {
    VALUE[ALPHABET.charAt(i)] = i;
  }

  function decodeBytes(text) {
    var bytes = [];
    var bits = 0;
    var count = 0;
    for (var i = 0; i < text.length; i++) {
      var c = text.charAt(i);
      if (c === "=") {
        break;
      }
      if (!VALUE.hasOwnProperty(c)) {
        continue;
      }
      bits = (bits << 6) | VALUE[c];
      count += 6;
      if (count >= 8) {
        count -= 8;
        bytes.push((bits >> count) & 0xff);
      }
    }
    return bytes;
  }

  function continuation(bytes, at) {
    return at < bytes.length ? bytes[at] & 0x3f : 0;
  }

  function utf8Text(bytes) {
    var out = [];
    var i = 0;
    while (i < bytes.length) {
      var b = bytes[i];
      var code;
      if (b < 0x80) {
        code = b;
        i += 1;
      } else if (b >= 0xc0 && b <= 0xdf) {
        code = ((b & 0x1f) << 6) | continuation(bytes, i + 1);
        i += 2;
      } else if (b >= 0xf0 && b <= 0xf7) {
        code = ((b & 0x07) << 18) | (continuation(bytes, i + 1) << 12) |
            (continuation(bytes, i + 2) << 6) | continuation(bytes, i + 3);
        i += 4;
      } else {
        code = ((b & 0x0f) << 12) | (continuation(bytes, i + 1) << 6) | continuation(bytes, i + 2);
        i += 3;
      }
      if (code > 0xffff) {
        code -= 0x10000;
        out.push(String.fromCharCode(0xd800 + (code >> 10), 0xdc00 + (code & 0x3ff)));
      } else {
        out.push(String.fromCharCode(code));
      }
    }
    return out.join("");
  }

  function utf8Bytes(text) {
    text = text.replace(/\r\n/g, "\n");
    var bytes = [];
    for (var i = 0; i < text.length; i++) {
      var code = text.charCodeAt(i);
      if (code >= 0xd800 && code <= 0xdbff && i + 1 < text.length) {
        var low = text.charCodeAt(i + 1);
        if (low >= 0xdc00 && low <= 0xdfff) {
          code = 0x10000 + ((code - 0xd800) << 10) + (low - 0xdc00);
          i++;
        }
      }
      if (code < 0x80) {
        bytes.push(code);
      } else if (code < 0x800) {
        bytes.push(0xc0 | (code >> 6), 0x80 | (code & 0x3f));
      } else if (code < 0x10000) {
        bytes.push(0xe0 | (code >> 12), 0x80 | ((code >> 6) & 0x3f), 0x80 | (code & 0x3f));
      } else {
        bytes.push(0xf0 | (code >> 18), 0x80 | ((code >> 12) & 0x3f),
            0x80 | ((code >> 6) & 0x3f), 0x80 | (code & 0x3f));
      }
    }
    return bytes;
  }

  function encodeBytes(bytes) {
    var out = [];
    for (var i = 0; i < bytes.length; i += 3) {
      var n = (bytes[i] << 16) | ((bytes[i + 1] || 0) << 8) | (bytes[i + 2] || 0);
      out.push(ALPHABET.charAt((n >> 18) & 63), ALPHABET.charAt((n >> 12) & 63),
          i + 1 < bytes.length ? ALPHABET.charAt((n >> 6) & 63) : "=",
          i + 2 < bytes.length ? ALPHABET.charAt(n & 63) : "=");
    }
    return out.join("");
  }

  window.Base64 = {
    decode: function (text) {
      var bytes = decodeBytes(String(text || ""));
      return {bytes: bytes, text: utf8Text(bytes)};
    },
    encode: function (text) {
      return encodeBytes(utf8Bytes(String(text || "")));
    }
  };
})(window);
