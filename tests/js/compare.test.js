// A replay's answer beside its original's.
"use strict";

process.env.TZ = "UTC";

const assert = require("node:assert");
const test = require("node:test");

const {compareAnswers} = require("../../assets/client/static/js/compare.js");
const {MAX_LINES} = require("../../assets/client/static/js/line_diff.js");

assert.strictEqual(MAX_LINES, 2000);

const b64 = (text) => Buffer.from(text, "latin1").toString("base64");

function record(resp, overrides) {
  return Object.assign({
    Id: "1", Duration: 2e6, Start: 1700000000,
    Req: {MethodPath: "GET /", Raw: b64("GET / HTTP/1.1\r\n\r\n"), Body: {Length: 0, Text: ""}},
    Resp: resp,
  }, overrides);
}

function answer(status, header, body, length) {
  return {Status: status, Header: header, Body: {Text: b64(body), Length: length ?? body.length}};
}

test("the sides, the headers that differ and the changed lines", () => {
  const original = record(answer("200 OK", {A: ["1"], B: ["x", "y"], Same: ["s"]}, "one\ntwo\n"));
  const replay = record(answer("500 Oops", {A: ["2"], C: ["new"], Same: ["s"]}, "one\n2\n"), {Duration: 3e9});
  const shown = compareAnswers(original, replay);
  assert.deepStrictEqual(shown.sides, [
    {time: "22:13:20", status: "200 OK", duration: "2ms", size: "8 bytes"},
    {time: "22:13:20", status: "500 Oops", duration: "3s", size: "6 bytes"},
  ]);
  assert.deepStrictEqual(shown.headers, [
    {name: "A", left: "1", right: "2"},
    {name: "B", left: "x, y", right: null},
    {name: "C", left: null, right: "new"},
  ]);
  assert.deepStrictEqual(shown.body.lines.map((l) => l.op + " " + l.text),
                         ["same one", "del two", "add 2"]);
  assert.strictEqual(shown.body.note, "");
});

test("the note on bodies that are the same, binary, empty, cut or compared in part", () => {
  const bin = "\xff\xfe";
  const long = "x\n".repeat(MAX_LINES + 1);
  const cases = [
    ["same text", ["a\nb", "a\nb"], "The bodies are the same (2 lines)."],
    ["both empty", ["", ""], "Both bodies are empty."],
    ["binary, same", [bin, bin], "The bodies are the same 2 bytes."],
    ["binary, not", [bin, "ok"], "Binary bodies, not the same: 2 and 2 bytes."],
    ["long", [long, long + "y"],
     // The lines compared are the same; the rest was not looked at.
     "The bodies are the same (2,000 lines). Only the first 2,000 lines of each body were compared."],
  ];
  for (const [what, [a, b], note] of cases) {
    const shown = compareAnswers(record(answer("200 OK", {}, a)), record(answer("200 OK", {}, b)));
    assert.strictEqual(shown.body.note, note, what);
  }
  const cut = compareAnswers(record(answer("200 OK", {}, "abc", 10)), record(answer("200 OK", {}, "abc")));
  assert.strictEqual(cut.body.note, "The bodies are the same (1 lines). " +
                     "The original's body captured only in part: the first 3 of 10 bytes.");
});

test("a replay that has no answer yet", () => {
  const shown = compareAnswers(record(answer("200 OK", {}, "a")), record(undefined));
  assert.deepStrictEqual(shown.sides[1], {time: "22:13:20", status: "(no answer yet)", duration: "", size: ""});
  assert.deepStrictEqual(shown.body.lines.map((l) => l.op + " " + l.text), ["del a"]);
});
