/*
 * "Copy as curl": a shell command that makes one captured request again, and nothing else.
 * Loaded by the inspector page (window.KelvoCurl) and by node (module.exports) alike.
 *
 *   curlCommand({method, url, proto, headers: [[name, value], ...], body: Uint8Array})
 *
 * Nothing of the request reaches the command in a form that a shell or curl interprets: every
 * word is quoted; a word holding a control character (which a terminal acts on when it is
 * pasted: ^C cancels the line, a carriage return becomes a line feed, a tab completes) is
 * written with ANSI-C escapes; a body that is not plain text goes through printf's octal escapes
 * into --data-binary @- (stdin, never a file); a text body is --data-raw (no @file); --globoff
 * keeps [] and {} in the URL as they are; the ~/.curlrc of the user is not read; the headers
 * curl would add on its own are removed where the request did not have them.
 */
(function (root) {
  "use strict";

  var SKIPPED = {"host": true, "content-length": true, "transfer-encoding": true, "trailer": true};
  // Headers curl sends of its own accord, with the conditions under which it does.
  var CURL_ADDS = [
    {name: "User-Agent", always: true},
    {name: "Accept", always: true},
    {name: "Content-Type", withBody: true},
    {name: "Expect", withBody: true}
  ];
  var TOKEN = /^[!#$%&'*+.^_`|~0-9A-Za-z-]+$/;

  // Characters a terminal or a reader could take for something else: C0 and C1 controls, DEL,
  // line and paragraph separators, and the bidirectional controls.
  var UNSAFE = /[\u0000-\u001f\u007f-\u009f\u2028\u2029\u200e\u200f\u202a-\u202e\u2066-\u2069]/;

  function hex2(b) {
    return (b < 16 ? "0" : "") + b.toString(16);
  }

  function utf8Bytes(text) {
    return new TextEncoder().encode(text);
  }

  // The bytes as text when they are UTF-8, else null.
  function utf8Text(bytes) {
    try {
      return new TextDecoder("utf-8", {fatal: true}).decode(bytes);
    } catch (e) {
      return null;
    }
  }

  // A word for a POSIX shell: single-quoted, each quote closed, escaped and reopened; with
  // control characters in it, an ANSI-C word ($'...') that names each of their bytes.
  function shellWord(text) {
    if (!UNSAFE.test(text)) {
      return "'" + text.replace(/'/g, "'\\''") + "'";
    }
    var out = "$'";
    for (var i = 0; i < text.length; i++) {
      var c = text.charAt(i);
      if (c === "\\" || c === "'") {
        out += "\\" + c;
      } else if (UNSAFE.test(c)) {
        var bytes = utf8Bytes(c);
        for (var j = 0; j < bytes.length; j++) {
          out += "\\x" + hex2(bytes[j]);
        }
      } else {
        out += c;
      }
    }
    return out + "'";
  }

  // printf's format for the bytes: printable ASCII as it is, every other byte (and %, \, ')
  // as an octal escape, which every printf knows.
  function printfFormat(bytes) {
    var out = "";
    for (var i = 0; i < bytes.length; i++) {
      var b = bytes[i];
      var c = String.fromCharCode(b);
      if (b >= 0x20 && b < 0x7f && c !== "%" && c !== "\\" && c !== "'") {
        out += c;
      } else {
        out += "\\" + ("00" + b.toString(8)).slice(-3);
      }
    }
    return "'" + out + "'";
  }

  // Text that a terminal shows and pastes as it is: UTF-8 with no controls but line feeds.
  function plainText(bytes) {
    var text = utf8Text(bytes);
    if (text === null || UNSAFE.test(text.replace(/\n/g, ""))) {
      return null;
    }
    return text;
  }

  function curlCommand(req) {
    var body = req.body || new Uint8Array(0);
    var method = req.method || "GET";
    var words = ["curl", "--disable", "--globoff", "--path-as-is"];
    if (req.proto === "HTTP/1.0") {
      words.push("--http1.0");
    } else {
      words.push("--http1.1");  // the request was HTTP/1.x: no HTTP/2 over TLS either
    }
    var had = {};
    (req.headers || []).forEach(function (header) {
      had[header[0].toLowerCase()] = true;
    });
    // An empty body that was framed (Content-Length: 0) is sent framed too.
    var sendBody = body.length > 0 || (!!had["content-length"] && method !== "GET" && method !== "HEAD");
    if (method === "HEAD") {
      words.push("--head");
    } else if (!(method === "GET" && !sendBody) && !(method === "POST" && sendBody)) {
      words.push("-X", shellWord(method));
    }
    words.push(shellWord(req.url));
    (req.headers || []).forEach(function (header) {
      var name = header[0];
      // A name that is no token cannot be written as one header (an "@file" would be read).
      if (SKIPPED[name.toLowerCase()] || !TOKEN.test(name)) {
        return;
      }
      words.push("-H", shellWord(header[1] === "" ? name + ";" : name + ": " + header[1]));
    });
    CURL_ADDS.forEach(function (add) {
      if (!had[add.name.toLowerCase()] && (add.always || sendBody)) {
        words.push("-H", shellWord(add.name + ":"));
      }
    });
    if (!sendBody) {
      return words.join(" ");
    }
    var text = plainText(body);
    if (text !== null) {
      words.push("--data-raw", shellWord(text));
      return words.join(" ");
    }
    words.push("--data-binary", "@-");
    return "printf " + printfFormat(body) + " | " + words.join(" ");
  }

  var api = {curlCommand: curlCommand, shellWord: shellWord};
  if (typeof module === "object" && module.exports) {
    module.exports = api;
  } else {
    root.KelvoCurl = api;
  }
})(this);
