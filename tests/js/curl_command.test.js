// The page's "Copy as curl" builder: each command is run by a real shell and a real curl against
// a server on 127.0.0.1 that keeps the bytes it got; the request must be the captured one, byte
// for byte, and nothing else may happen (no file read, no other request, no command run).
"use strict";

const assert = require("node:assert");
const {execFile} = require("node:child_process");
const fs = require("node:fs");
const net = require("node:net");
const os = require("node:os");
const path = require("node:path");
const test = require("node:test");
const {promisify} = require("node:util");

const {curlCommand} = require("../../assets/client/static/js/curl_command.js");

// Keeps every connection's bytes; answers each request head with an empty 200 once its body
// (by Content-Length) is in.
function recordingServer() {
  const got = [];
  const server = net.createServer((socket) => {
    let data = Buffer.alloc(0);
    const entry = {bytes: data};
    got.push(entry);
    socket.on("data", (chunk) => {
      data = Buffer.concat([data, chunk]);
      entry.bytes = data;
      const end = data.indexOf("\r\n\r\n");
      if (end < 0) return;
      const m = /\r\ncontent-length: *(\d+)/i.exec(data.subarray(0, end).toString("latin1"));
      if (data.length >= end + 4 + (m ? Number(m[1]) : 0)) {
        socket.end("HTTP/1.1 200 OK\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
      }
    });
    socket.on("error", () => {});
  });
  return new Promise((resolve) => {
    server.listen(0, "127.0.0.1", () => resolve({server, got, port: server.address().port}));
  });
}

// The server runs in this process: the shell must not block it.
function runShell(shell, command, cwd) {
  return promisify(execFile)(shell, ["-c", command + " -sS -o /dev/null --max-time 10"], {cwd, timeout: 20000});
}

const bytes = (text) => new TextEncoder().encode(text);

const CASES = [
  {name: "a body naming a local file", method: "POST", target: "/upload",
   headers: [["Content-Type", "text/plain"]], body: bytes("@secret.txt")},
  {name: "globbing characters in the URL", method: "GET", target: "/q?n=[1-25]&x={a,b}", headers: []},
  {name: "HTTP/1.0", method: "GET", target: "/old", proto: "HTTP/1.0", headers: [["Accept", "*/*"]]},
  {name: "a control byte that cancels a pasted line", method: "POST", target: "/c",
   headers: [["Content-Type", "text/plain"]], body: bytes("x\u0003\ntouch MARKER\n")},
  {name: "binary bytes, NUL included", method: "PUT", target: "/bin",
   headers: [["Content-Type", "application/octet-stream"]],
   body: new Uint8Array([0xff, 0xfe, 0x00, 0x41, 0x25, 0x5c, 0x27, 0x0a, 0x0d, 0x80])},
  {name: "tab, carriage return and shell syntax", method: "POST", target: "/t",
   headers: [["Content-Type", "text/plain"]], body: bytes("a\tb\r\nit's $(touch MARKER) `touch MARKER` \\ %s")},
  {name: "header values as captured, curl's own left out", method: "DELETE", target: "/h",
   headers: [["$hidden", "1"], ["X-Empty", ""], ["X-Quote", "it's \"q\" $(touch MARKER)"], ["User-Agent", "agent/1"]]},
  {name: "an empty framed body", method: "POST", target: "/empty",
   headers: [["Content-Length", "0"], ["Content-Type", "application/x-www-form-urlencoded"]], body: new Uint8Array(0)},
  {name: "a GET with a body", method: "GET", target: "/g", headers: [], body: bytes("q")},
  {name: "UTF-8 text", method: "PATCH", target: "/u/%C3%BC", headers: [["Content-Type", "text/plain"]],
   body: bytes("grüße {\"a\": [1]}\n")},
];

// The head's lines but Host and Content-Length, which curl writes from the URL and the body.
function parse(raw) {
  const end = raw.indexOf("\r\n\r\n");
  const lines = raw.subarray(0, end).toString("utf8").split("\r\n");
  const [method, target, proto] = lines[0].split(" ");
  const headers = lines.slice(1).map((l) => {
    const colon = l.indexOf(":");
    return [l.slice(0, colon), l.slice(colon + 1).trim()];
  }).filter(([n]) => !/^(host|content-length)$/i.test(n));
  return {method, target, proto, headers, body: raw.subarray(end + 4)};
}

for (const shell of ["bash", "sh"]) {
  test(`copied commands make exactly the captured request (${shell})`, async (t) => {
    const {server, got, port} = await recordingServer();
    const dir = fs.mkdtempSync(path.join(os.tmpdir(), "kelvo-curl-"));
    fs.writeFileSync(path.join(dir, "secret.txt"), "the operator's secret");
    try {
      for (const c of CASES) {
        await t.test(c.name, async () => {
          const command = curlCommand({method: c.method, url: `http://127.0.0.1:${port}${c.target}`,
                                       proto: c.proto || "HTTP/1.1", headers: c.headers, body: c.body});
          const before = got.length;
          // ANSI-C words are bash's; a POSIX sh gets them only where a header or URL needs one.
          if (shell === "sh" && /\$'/.test(command)) return;
          await runShell(shell, command, dir);
          assert.strictEqual(got.length, before + 1, command);
          const sent = parse(got[got.length - 1].bytes);
          assert.deepStrictEqual(
              [sent.method, sent.target, sent.proto],
              [c.method, c.target, c.proto || "HTTP/1.1"], command);
          assert.deepStrictEqual(sent.headers, c.headers.filter(([n]) => !/^content-length$/i.test(n)), command);
          assert.deepStrictEqual(Buffer.from(sent.body), Buffer.from(c.body || []), command);
          assert.ok(!fs.existsSync(path.join(dir, "MARKER")), command);
        });
      }
    } finally {
      server.close();
      fs.rmSync(dir, {recursive: true, force: true});
    }
  });
}

test("no word of a command holds a byte a terminal acts on", () => {
  const command = curlCommand({method: "POST", url: "http://h/\u001b[2J", proto: "HTTP/1.1",
                               headers: [["X-A", "\u0003\u009b\u202e"]], body: bytes("\u0003\r\t")});
  assert.doesNotMatch(command, /[\u0000-\u001f\u007f-\u009f\u202e]/);
});
