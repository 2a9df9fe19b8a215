// The line diff that sets a replay's answer body beside its original's.
"use strict";

const assert = require("node:assert");
const test = require("node:test");

const {lineDiff, MAX_LINES} = require("../../assets/client/static/js/line_diff.js");

function shown(diff) {
  return diff.lines.map((l) => ({same: " ", del: "-", add: "+"})[l.op] + l.text);
}

// Both texts back from the diff, and the lines kept the longest common subsequence.
function check(a, b, diff) {
  const lines = (t) => (t === "" ? [] : t.replace(/\r?\n$/, "").split(/\r?\n/));
  assert.deepStrictEqual(diff.lines.filter((l) => l.op !== "add").map((l) => l.text), lines(a));
  assert.deepStrictEqual(diff.lines.filter((l) => l.op !== "del").map((l) => l.text), lines(b));
  let left = 0;
  let right = 0;
  for (const l of diff.lines) {
    if (l.op !== "add") assert.strictEqual(l.left, ++left);
    else assert.strictEqual(l.left, null);
    if (l.op !== "del") assert.strictEqual(l.right, ++right);
    else assert.strictEqual(l.right, null);
  }
  const x = lines(a);
  const y = lines(b);
  const memo = new Map();
  const lcs = (i, j) => {
    if (i === x.length || j === y.length) return 0;
    const key = i * 1000 + j;
    if (!memo.has(key)) {
      memo.set(key, x[i] === y[j] ? lcs(i + 1, j + 1) + 1 : Math.max(lcs(i + 1, j), lcs(i, j + 1)));
    }
    return memo.get(key);
  };
  assert.strictEqual(diff.lines.filter((l) => l.op === "same").length, lcs(0, 0), `${a} | ${b}`);
}

test("a table of texts: what changed, in order, with both sides' line numbers", () => {
  const cases = [
    ["", "", []],
    ["a\n", "a\n", [" a"]],
    ["a\nb\nc\n", "a\nc\n", [" a", "-b", " c"]],
    ["a\nc", "a\nb\nc", [" a", "+b", " c"]],
    ["first\nsecond\ncount 1\nlast\n", "first\nsecond\ncount 2\nlast\n",
     [" first", " second", "-count 1", "+count 2", " last"]],
    ["x\r\ny\r\n", "x\ny\n", [" x", " y"]],  // line ends are no part of a line
    ["a\n\nb", "a\nb", [" a", "-", " b"]],
    ["", "new\n", ["+new"]],
    ["old\n", "", ["-old"]],
    ["a\nb\nc\nd", "d\nc\nb\na", ["-a", "-b", "-c", " d", "+c", "+b", "+a"]],
  ];
  for (const [a, b, want] of cases) {
    const diff = lineDiff(a, b);
    assert.deepStrictEqual(shown(diff), want, JSON.stringify([a, b]));
    assert.strictEqual(diff.cut, false);
    check(a, b, diff);
  }
});

test("random texts: both sides come back and the common lines are a longest subsequence", () => {
  let seed = 7;
  const next = () => (seed = (seed * 1103515245 + 12345) % 2147483648);
  for (let round = 0; round < 300; round++) {
    const text = () => Array.from({length: next() % 12}, () => "abcd"[next() % 4]).join("\n");
    const a = text();
    const b = text();
    check(a, b, lineDiff(a, b));
  }
});

test("at most MAX_LINES lines of each side are compared, and the answer says so", () => {
  assert.strictEqual(MAX_LINES, 2000);
  const many = (n, tag) => Array.from({length: n}, (_, i) => `${tag} ${i}`).join("\n");
  const diff = lineDiff(many(2500, "left"), many(2500, "right"));
  assert.strictEqual(diff.cut, true);
  assert.strictEqual(diff.lines.filter((l) => l.op === "del").length, 2000);
  assert.strictEqual(diff.lines.filter((l) => l.op === "add").length, 2000);
  assert.strictEqual(lineDiff(many(2000, "a"), many(2000, "a")).cut, false);
  assert.strictEqual(lineDiff(many(3, "a"), many(2001, "a")).cut, true);
  assert.strictEqual(lineDiff(many(10, "a"), many(10, "b"), 4).lines.length, 8);
});
