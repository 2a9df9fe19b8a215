// The list's filter box: plain words and the status:, method: and host: keys.
"use strict";

const assert = require("node:assert");
const test = require("node:test");

const {parseFilter} = require("../../assets/client/static/js/filter.js");

const ROWS = [
  {Id: "get", Method: "GET", Target: "/api/users?page=2", Path: "/api/users", StatusCode: 200,
   TunnelHost: "alpha.example.com"},
  {Id: "post", Method: "POST", Target: "/Login", Path: "/Login", StatusCode: 404,
   TunnelHost: "beta.example.com"},
  {Id: "abs", Method: "GET", Target: "http://other.test/proxy", Path: "/proxy", StatusCode: 503,
   TunnelHost: "alpha.example.com"},
  {Id: "open", Method: "PUT", Target: "/upload", Path: "/upload", StatusCode: 0,
   TunnelHost: "beta.example.com"},
];

function matching(text) {
  const matches = parseFilter(text);
  return ROWS.filter(matches).map((row) => row.Id);
}

test("filters match the rows they name", () => {
  const cases = [
    // Nothing to match: every row.
    [undefined, ["get", "post", "abs", "open"]],
    ["", ["get", "post", "abs", "open"]],
    ["   ", ["get", "post", "abs", "open"]],
    // Words: method, target (query included) and path, in any case.
    ["users", ["get"]],
    ["page=2", ["get"]],
    ["login", ["post"]],
    ["other.test", ["abs"]],
    ["post", ["post"]],
    ["get /proxy", ["abs"]],
    // Every word must match.
    ["api login", []],
    // Status: a code, or a class with x as any digit; a row without an answer has none.
    ["status:404", ["post"]],
    ["status:4xx", ["post"]],
    ["STATUS:5XX", ["abs"]],
    ["status:2x", []],
    ["status:xxx", ["get", "post", "abs"]],
    ["status:0", []],
    // Method: the whole method, in any case.
    ["method:get", ["get", "abs"]],
    ["method:PU", []],
    // Host: part of the tunnel's public host.
    ["host:beta", ["post", "open"]],
    ["host:alpha method:get status:2xx", ["get"]],
    // Another key is a plain word.
    ["path:/api", []],
  ];
  for (const [text, ids] of cases) {
    assert.deepStrictEqual(matching(text), ids, JSON.stringify(text));
  }
});

test("a status value that is no code keeps only its digits and x", () => {
  assert.deepStrictEqual(matching("status:4.0.4"), ["post"]);
  // Nothing left: no code matches an empty pattern.
  assert.deepStrictEqual(matching("status:"), []);
  assert.deepStrictEqual(matching("status:(.*)"), []);
});
