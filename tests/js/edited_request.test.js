// The edit form of a replay: how a body is shown, and the bytes the form's request is.
"use strict";

const assert = require("node:assert");
const test = require("node:test");

const edit = require("../../assets/client/static/js/edited_request.js");

const enc = (text) => new TextEncoder().encode(text);
const b64 = (bytes) => Buffer.from(bytes).toString("base64");
const latin1 = (bytes) => Buffer.from(bytes).toString("latin1");

const BODIES = [
  // [what, bytes, mode]
  ["empty", new Uint8Array(0), "text"],
  ["plain text", enc("hello\nworld\n"), "text"],
  ["UTF-8 text with tabs", enc("na\u00efve\tcaf\u00e9"), "text"],
  ["CRLF line ends only", enc("a=1\r\nb=2\r\n"), "crlf"],
  ["CRLF and LF mixed", enc("a\r\nb\nc"), "hex"],
  ["a lone CR", enc("a\rb"), "hex"],
  ["a control character", enc("a\u0001b"), "hex"],
  ["not UTF-8", Uint8Array.from([0xff, 0xfe, 0x00, 0x41]), "hex"],
];

test("a body is edited in the mode that keeps its bytes", () => {
  for (const [what, bytes, mode] of BODIES) {
    assert.strictEqual(edit.bodyModeOf(bytes), mode, what);
  }
});

test("a body shown in its mode and read back is the same bytes", () => {
  for (const [what, bytes, mode] of BODIES) {
    const shown = edit.bodyShown(bytes, mode);
    assert.ok(!/\r/.test(shown) || mode === "text", what);
    assert.deepStrictEqual(edit.bodyBytes(shown, mode), bytes, what);
  }
  // Any body survives hex.
  for (const [what, bytes] of BODIES) {
    assert.deepStrictEqual(edit.bodyBytes(edit.bodyShown(bytes, "hex"), "hex"), bytes, what);
  }
});

test("hex is shown sixteen bytes a line and read whatever its spacing", () => {
  const bytes = Uint8Array.from({length: 17}, (_, i) => i * 15);
  assert.strictEqual(edit.bodyShown(bytes, "hex"),
                     "00 0f 1e 2d 3c 4b 5a 69 78 87 96 a5 b4 c3 d2 e1\nf0");
  assert.deepStrictEqual(edit.bodyBytes("0A0b\n 0c\t", "hex"), Uint8Array.from([10, 11, 12]));
});

test("hex that is no hex bytes is refused", () => {
  for (const shown of ["0", "0g", "abc", "0x41"]) {
    assert.throws(() => edit.bodyBytes(shown, "hex"), /not hex bytes/, shown);
  }
});

test("text typed in a CRLF body is sent with CRLF, in a text body as typed", () => {
  assert.strictEqual(latin1(edit.bodyBytes("a\nb\r\nc", "crlf")), "a\r\nb\r\nc");
  assert.strictEqual(latin1(edit.bodyBytes("a\nb\r\nc", "text")), "a\nb\nc");
});

test("the form's request: its line, its head's lines ended by CRLF, its body", () => {
  const form = {
    method: " POST ", target: "/submit?x=1", version: "HTTP/1.1 ",
    headers: "Host: example.test\n\nContent-Type: text/plain\r\n   \nX-Empty:",
    body: "hi\n", bodyMode: "crlf",
  };
  // Blank lines would end the head early: they are left out.
  assert.strictEqual(latin1(edit.editedRequest(form)),
                     "POST /submit?x=1 HTTP/1.1\r\nHost: example.test\r\nContent-Type: text/plain\r\n" +
                     "X-Empty:\r\n\r\nhi\r\n");
  assert.throws(() => edit.editedRequest({...form, body: "zz", bodyMode: "hex"}), /not hex bytes/);
});

test("the Host line comes from the raw head, its bytes read as UTF-8", () => {
  const raw = (text) => b64(Buffer.from(text, "utf8"));
  assert.strictEqual(edit.hostLine(raw("GET / HTTP/1.1\r\nAccept: */*\r\nhost: b\u00fccher.test\r\n\r\n")),
                     "host: b\u00fccher.test");
  // A Host line in the body is no Host line.
  assert.strictEqual(edit.hostLine(raw("POST / HTTP/1.1\r\nA: b\r\n\r\nHost: x")), null);
  assert.strictEqual(edit.hostLine(""), null);
  assert.strictEqual(edit.hostLine(undefined), null);
  assert.strictEqual(edit.hostLine("!!not base64!!"), null);
});

test("the form of a captured request", () => {
  const txn = {
    Method: "PUT", Target: "/f?a=1", Proto: "HTTP/1.0",
    Req: {
      Raw: b64(enc("PUT /f?a=1 HTTP/1.0\r\nHost: h.test\r\n\r\n")),
      Header: {"X-A": ["1", "2"], "Content-Length": ["6"]},
      Body: {Text: b64(enc("l1\r\nl2")), Length: 6},
    },
  };
  assert.deepStrictEqual(edit.editFormOf(txn), {
    method: "PUT", target: "/f?a=1", version: "HTTP/1.0",
    headers: "Host: h.test\nX-A: 1\nX-A: 2\nContent-Length: 6",
    body: "l1\nl2", bodyMode: "crlf", shownMode: "crlf", fixLength: true, cut: null,
  });
  // A body kept only in part says so; no version means HTTP/1.1.
  txn.Req.Body.Length = 1000;
  delete txn.Proto;
  const form = edit.editFormOf(txn);
  assert.strictEqual(form.version, "HTTP/1.1");
  assert.strictEqual(form.cut, "body captured only in part: the first 6 of 1,000 bytes");
});
