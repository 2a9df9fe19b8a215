// The page's WebSocket message list: what a row shows of each message, the bound line, and
// adding the answers of /http/in/ws to what is shown.
"use strict";

const assert = require("node:assert");
const test = require("node:test");

const ws = require("../../assets/client/static/js/ws_messages.js");

const b64 = (bytes) => Buffer.from(bytes).toString("base64");

function message(fields) {
  return Object.assign({Seq: 0, ToService: true, TimeMs: 0, Opcode: 1, Size: 0, Data: "",
    Truncated: false, Compressed: false, CloseCode: null, CloseReason: ""}, fields);
}

test("each kind of message has its preview", () => {
  const long = "x".repeat(400);
  const cases = [
    {name: "text", m: {Opcode: 1, Data: b64("héllo"), Size: 6}, preview: "héllo", binary: false},
    {name: "long text", m: {Opcode: 1, Data: b64(long), Size: 400}, preview: "x".repeat(300) + "…",
     binary: false},
    {name: "kept in part", m: {Opcode: 1, Data: b64("abc"), Size: 70000, Truncated: true},
     preview: "abc…", binary: false, size: "68.4 KiB (cut)"},
    {name: "binary as hex even when it reads as text", m: {Opcode: 2, Data: b64("AB\x00"), Size: 3},
     preview: "41 42 00", binary: true},
    {name: "text that is no UTF-8", m: {Opcode: 1, Data: b64([0xff, 0xfe]), Size: 2},
     preview: "ff fe", binary: true},
    {name: "close with code and reason",
     m: {Opcode: 8, Data: b64("\x0f\xa1done"), Size: 6, CloseCode: 4001, CloseReason: "done"},
     preview: "4001 done", binary: false},
    {name: "close without status", m: {Opcode: 8, Size: 0}, preview: "no status", binary: false},
    {name: "ping", m: {Opcode: 9, Data: b64("are you there"), Size: 13}, preview: "are you there",
     binary: false},
  ];
  for (const c of cases) {
    const d = ws.describe(message(c.m));
    assert.strictEqual(d.preview, c.preview, c.name);
    assert.strictEqual(d.binary, c.binary, c.name);
    if (c.size) assert.strictEqual(d.size, c.size, c.name);
  }
});

test("direction, opcode and time are shown", () => {
  const at = new Date(2027, 0, 3, 9, 5, 7, 42).getTime();
  const sent = ws.describe(message({ToService: true, TimeMs: at, Opcode: 10}));
  const got = ws.describe(message({ToService: false, Opcode: 3}));
  assert.deepStrictEqual([sent.arrow, sent.opcode, sent.time], ["↑", "pong", "09:05:07.042"]);
  assert.deepStrictEqual([got.arrow, got.opcode], ["↓", "opcode 3"]);
});

test("the bound line says what is kept and what was let go of", () => {
  const answer = {MaxMessages: 500, MaxBytes: 1 << 20, Dropped: 0, Refused: 0};
  assert.strictEqual(ws.boundText(answer), "last 500 messages / 1 MiB kept");
  assert.strictEqual(ws.boundText(Object.assign({}, answer, {Dropped: 3, Refused: 2})),
                     "last 500 messages / 1 MiB kept; 3 older no longer kept; " +
                     "2 not kept (capture memory full)");
});

test("answers add only messages not shown yet, within the bound", () => {
  const shown = [];
  const answer = (seqs, next) => ({Messages: seqs.map((s) => message({Seq: s})), Next: next});
  assert.strictEqual(ws.merge(shown, answer([0, 1, 2], 3), 4), 3);
  // An answer that crossed a newer question repeats messages: they are shown once.
  assert.strictEqual(ws.merge(shown, answer([2, 3, 4], 5), 4), 5);
  assert.deepStrictEqual(shown.map((d) => d.seq), [1, 2, 3, 4]);
  // A gap (messages let go of before they were asked for) is no obstacle.
  ws.merge(shown, answer([9], 10), 4);
  assert.deepStrictEqual(shown.map((d) => d.seq), [2, 3, 4, 9]);
});
