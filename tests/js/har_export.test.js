// The HAR export of loaded records.
"use strict";

const assert = require("node:assert");
const test = require("node:test");

const har = require("../../assets/client/static/js/har_export.js");

const b64 = (text) => Buffer.from(text, "latin1").toString("base64");

// A loaded row as the page holds it: the list row's fields and the record's messages.
function txn(overrides) {
  const base = {
    Method: "POST", Target: "/api?q=1&q=2", Path: "/api", StatusCode: 201, Duration: 5e6,
    StartMs: Date.UTC(2026, 0, 2, 3, 4, 5, 678),
    ConnCtx: {ClientAddr: "127.0.0.1:5555", Tunnel: {PublicUrl: "https://t.example.com/"}},
    Req: {
      Raw: b64("POST /api?q=1&q=2 HTTP/1.0\r\nHost: t.example.com\r\n\r\n"),
      Header: {"Content-Type": ["text/plain"], Cookie: ["a=1; b=2"]},
      Params: {q: ["1", "2"]},
      Body: {Text: b64("hello"), Length: 5, RawContentType: "text/plain"},
    },
    Resp: {
      Status: "201 Created",
      Raw: b64("HTTP/1.1 201 Created\r\n\r\n"),
      Header: {Location: ["/api/7"], "Set-Cookie": ["s=x; Path=/; HttpOnly"]},
      Body: {Text: b64("\xff\x00"), Length: 2, RawContentType: "application/octet-stream"},
    },
  };
  return Object.assign(base, overrides);
}

test("an entry: the request at the tunnel's address, the answer, cookies, timings", () => {
  const entry = har.harEntry(txn());
  assert.strictEqual(entry.startedDateTime, "2026-01-02T03:04:05.678Z");
  assert.strictEqual(entry.connection, "127.0.0.1:5555");
  assert.deepStrictEqual(entry.request, {
    method: "POST",
    url: "https://t.example.com/api?q=1&q=2",
    httpVersion: "HTTP/1.0",
    cookies: [{name: "a", value: "1"}, {name: "b", value: "2"}],
    headers: [{name: "Content-Type", value: "text/plain"}, {name: "Cookie", value: "a=1; b=2"}],
    queryString: [{name: "q", value: "1"}, {name: "q", value: "2"}],
    headersSize: -1,
    bodySize: 5,
    postData: {mimeType: "text/plain", text: "hello"},
  });
  const resp = entry.response;
  assert.strictEqual(resp.status, 201);
  assert.strictEqual(resp.statusText, "Created");
  assert.strictEqual(resp.httpVersion, "HTTP/1.1");
  assert.strictEqual(resp.redirectURL, "/api/7");
  assert.strictEqual(resp.bodySize, 2);
  assert.deepStrictEqual(resp.cookies.map((c) => [c.name, c.value, c.path, c.httpOnly]),
                         [["s", "x", "/", true]]);
  // A body that is no UTF-8 is written in Base64.
  assert.deepStrictEqual(resp.content, {size: 2, mimeType: "application/octet-stream",
                                        text: "/wA=", encoding: "base64"});
  // Without the capture's phases, all of the duration is waiting.
  assert.deepStrictEqual(entry.timings, {send: 0, wait: 5, receive: 0});
  assert.strictEqual(entry.time, 5);
});

test("the request's URL and version where the record says less", () => {
  const cases = [
    // [what, changes, url, httpVersion]
    ["no tunnel: localhost stands in", {ConnCtx: {}}, "http://localhost/api?q=1&q=2", "HTTP/1.0"],
    ["an absolute target is the URL", {Target: "http://other.test/x"}, "http://other.test/x", "HTTP/1.0"],
    ["the record's protocol first", {Proto: "HTTP/2.0"}, "https://t.example.com/api?q=1&q=2", "HTTP/2.0"],
  ];
  for (const [what, changes, url, version] of cases) {
    const entry = har.harEntry(txn(changes));
    assert.strictEqual(entry.request.url, url, what);
    assert.strictEqual(entry.request.httpVersion, version, what);
  }
  const noRaw = txn();
  noRaw.Req.Raw = "";
  assert.strictEqual(har.harEntry(noRaw).request.httpVersion, "HTTP/1.1");
});

test("a message's version from its first line", () => {
  const cases = [
    ["HTTP/1.0 200 OK\r\n", true, "HTTP/1.0"],
    ["GET / HTTP/1.1\r\n", false, "HTTP/1.1"],
    ["GET / HTTP/2\r\n", false, "HTTP/2"],
    ["GET /\r\n", false, ""],
    ["garbage 200 OK\r\n", true, ""],
    ["", false, ""],
  ];
  for (const [line, statusLine, version] of cases) {
    assert.strictEqual(har.versionOf(b64(line), statusLine), version, JSON.stringify(line));
  }
  assert.strictEqual(har.versionOf("%%%", true), "");
});

test("the capture's phases and bodies kept only in part", () => {
  const cut = txn({Timings: {Send: 1.5, Wait: 2, Receive: 0.5}});
  cut.Req.Body.Length = 5000;
  cut.Resp.Body.Length = 2000000;
  const entry = har.harEntry(cut);
  assert.deepStrictEqual(entry.timings, {send: 1.5, wait: 2, receive: 0.5});
  assert.strictEqual(entry.time, 4);
  assert.strictEqual(entry.request.bodySize, 5000);
  assert.strictEqual(entry.request.postData.comment,
                     "body captured only in part: the first 5 of 5,000 bytes");
  assert.strictEqual(entry.response.content.size, 2000000);
  assert.strictEqual(entry.response.content.comment,
                     "body captured only in part: the first 2 of 2,000,000 bytes");
});

test("a body the client decoded is written decoded, its compression noted", () => {
  const decoded = txn();
  const body = decoded.Resp.Body;
  Object.assign(body, {decoded: true, bytes: new TextEncoder().encode("plain text!"),
                       captured: new Uint8Array(4), RawContentType: "text/plain"});
  const content = har.harEntry(decoded).response.content;
  assert.deepStrictEqual(content, {size: 11, mimeType: "text/plain", compression: 7, text: "plain text!"});
});

test("a request with no answer and no body", () => {
  const open = txn({StatusCode: 0});
  open.Req.Body = {Text: "", Length: 0};
  open.Resp = {Status: "", Header: {}, Body: {Text: "", Length: 0}};
  const entry = har.harEntry(open);
  assert.strictEqual(entry.request.postData, undefined);
  assert.deepStrictEqual([entry.response.status, entry.response.statusText, entry.response.httpVersion,
                          entry.response.bodySize, entry.response.redirectURL],
                         [0, "", "", -1, ""]);
});

test("the log", () => {
  const log = har.harOf([txn(), txn({Method: "GET"})]).log;
  assert.strictEqual(log.version, "1.2");
  assert.deepStrictEqual(log.creator, {name: "Kelvo inspector", version: "2.3.2"});
  assert.deepStrictEqual(log.entries.map((e) => e.request.method), ["POST", "GET"]);
  assert.deepStrictEqual(har.harOf([]).log.entries, []);
});
