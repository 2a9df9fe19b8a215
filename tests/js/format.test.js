// How the inspector page writes durations, sizes, hex dumps and a record's phases.
"use strict";

const assert = require("node:assert");
const test = require("node:test");

const format = require("../../assets/client/static/js/format.js");

test("durations: milliseconds up to a second, then seconds, two decimals at most", () => {
  const cases = [
    [0, "0ms"],
    [12e6, "12ms"],
    [1234567, "1.23ms"],
    [1e9, "1000ms"],  // a second exactly is still written in milliseconds
    [1.5e9, "1.5s"],
    [61.2345e9, "61.23s"],
  ];
  for (const [ns, text] of cases) {
    assert.strictEqual(format.formatDuration(ns), text, String(ns));
  }
});

test("sizes are grouped by thousands", () => {
  assert.strictEqual(format.formatBytes(0), "0");
  assert.strictEqual(format.formatBytes(999), "999");
  assert.strictEqual(format.formatBytes(1234567), "1,234,567");
});

test("a hex dump has eight bytes a line, the last padded, unprintable bytes as dots", () => {
  const bytes = Uint8Array.from([0x41, 0x42, 0x00, 0x7e, 0x7f, 0x20, 0x0a, 0xff, 0x43]);
  assert.strictEqual(format.hexRepr(bytes),
                     "41 42 00 7e 7f 20 0a ff \tA B . ~ .   . . \n" +
                     "43                      \tC ");
  assert.strictEqual(format.hexRepr(new Uint8Array(0)), "");
});

test("HTML special characters are escaped", () => {
  assert.strictEqual(format.escapeHtml("<a href=x>&amp;</a>"), "&lt;a href=x&gt;&amp;amp;&lt;/a&gt;");
});

test("the phases' bar: each phase's share of their sum", () => {
  const bar = format.waterfallOf({Send: 1, Wait: 2, Receive: 1});
  assert.deepStrictEqual(bar.phases.map((p) => [p.name, p.cls, p.text, p.style.width]), [
    ["Send", "send", "1ms", "25.00%"],
    ["Wait", "wait", "2ms", "50.00%"],
    ["Receive", "receive", "1ms", "25.00%"],
  ]);
  assert.strictEqual(bar.total, "4ms");
  // A phase the record leaves out counts as none.
  assert.deepStrictEqual(format.waterfallOf({Wait: 3}).phases.map((p) => p.ms), [0, 3, 0]);
});

test("no bar when nothing was measured", () => {
  for (const timings of [undefined, null, {}, {Send: 0, Wait: 0, Receive: 0}]) {
    assert.strictEqual(format.waterfallOf(timings), null, JSON.stringify(timings));
  }
});
