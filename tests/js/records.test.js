// Captured records as the list shows them, and their addresses at the tunnel.
"use strict";

process.env.TZ = "UTC";

const assert = require("node:assert");
const test = require("node:test");

const records = require("../../assets/client/static/js/records.js");

const b64 = (text) => Buffer.from(text, "latin1").toString("base64");

function record(overrides) {
  return Object.assign({
    Id: "7", Duration: 1.5e9, Start: 1700000000.25,
    ConnCtx: {ClientAddr: "127.0.0.1:40000", Tunnel: {PublicUrl: "https://a.example.com"}},
    Req: {MethodPath: "GET /p q", Raw: b64("GET /p%20q?x=1 HTTP/1.1\r\nHost: a\r\n\r\n"),
          Body: {Length: 0, Text: ""}},
    Resp: {Status: "404 Not Found", Body: {Length: 12345, ContentType: "text/html", Text: ""}},
  }, overrides);
}

test("a record's list row and the texts shown of it", () => {
  const row = records.convert(records.rowOfRecord(record()));
  assert.deepStrictEqual(row, {
    Id: "7", Method: "GET", Path: "/p q", Target: "/p%20q?x=1", Status: "404 Not Found",
    Duration: 1.5e9, StartMs: 1700000000250, ReqSize: 0, RespSize: 12345, ContentType: "text/html",
    TunnelUrl: "https://a.example.com", ClientAddr: "127.0.0.1:40000", Complete: true,
    Malformed: "", NoResponse: false, ReplayOf: "",
    DurationText: "1.5s", TimeText: "22:13:20", StatusClass: "text-warning", StatusCode: 404,
    SizeText: "12,345", TunnelHost: "a.example.com",
  });
});

test("a record without an answer, a tunnel or a readable head", () => {
  const row = records.convert(records.rowOfRecord(record({
    ConnCtx: undefined, Resp: undefined, StartMs: 1000,
    Req: {MethodPath: "POST /x", Raw: "%%", Body: {Length: 3, Text: ""}, Malformed: "bad"},
  })));
  assert.deepStrictEqual(
      [row.Target, row.Status, row.Complete, row.TunnelUrl, row.TunnelHost, row.ClientAddr,
       row.StartMs, row.StatusClass, row.StatusCode, row.SizeText, row.Malformed, row.RespSize],
      ["/x", "", false, "", "", "", 1000, "", 0, "", "bad", 0]);
  // No answer at all is an error, whatever the status says.
  const gone = records.convert(records.rowOfRecord(record({Resp: {Status: "200 OK", NoResponse: true}})));
  assert.strictEqual(gone.StatusClass, "text-error");
});

test("the request's URL at the tunnel", () => {
  const at = (tunnel, target, fallback) =>
    records.urlOf({ConnCtx: tunnel && {Tunnel: {PublicUrl: tunnel}}, Target: target}, fallback);
  const cases = [
    [["https://a.example.com", "/p?x"], "https://a.example.com/p?x"],
    [["https://a.example.com/", "/p"], "https://a.example.com/p"],
    [["https://a.example.com", "http://other.test/z"], "http://other.test/z"],
    [["https://a.example.com", "/p", "http://localhost"], "https://a.example.com/p"],
    [[null, "/p", "http://localhost"], "http://localhost/p"],
    [[null, "/p"], "/p"],
    [["", "/p", "http://localhost/"], "http://localhost/p"],
  ];
  for (const [args, url] of cases) {
    assert.strictEqual(at(...args), url, JSON.stringify(args));
  }
  assert.strictEqual(records.tunnelUrlOf({}), "");
  assert.strictEqual(records.tunnelUrlOf({ConnCtx: {Tunnel: {}}}), "");
});

test("hosts, headers and bodies kept in part", () => {
  assert.strictEqual(records.hostOf("HTTPS://a.example.com:8443/x/y"), "a.example.com:8443");
  assert.strictEqual(records.hostOf(undefined), "");
  assert.deepStrictEqual(records.headerPairs({A: ["1", "2"], B: ["3"]}), [["A", "1"], ["A", "2"], ["B", "3"]]);
  assert.deepStrictEqual(records.headerPairs(undefined), []);
  assert.strictEqual(records.firstHeader({Location: ["/a", "/b"]}, "Location"), "/a");
  assert.strictEqual(records.firstHeader({Location: []}, "Location"), "");
  assert.strictEqual(records.firstHeader(null, "Location"), "");
  assert.strictEqual(records.cutNote({Text: b64("abc"), Length: 3}), null);
  assert.strictEqual(records.cutNote({Text: "", Length: 0}), null);
  assert.strictEqual(records.cutNote({Text: b64("abc"), Length: 4096}),
                     "body captured only in part: the first 3 of 4,096 bytes");
});
