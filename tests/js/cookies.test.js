// The cookie reader the Cookies tab and the HAR export share.
"use strict";

const assert = require("node:assert");
const test = require("node:test");

const {requestCookies, responseCookies, harCookie} = require("../../assets/client/static/js/cookies.js");

test("Cookie headers: every pair of every line, spaces trimmed, a bare word a nameless value", () => {
  const cases = [
    [undefined, []],
    [["a=1"], [{name: "a", value: "1"}]],
    [["a=1; b = two ;c=", "d=x=y"],
     [{name: "a", value: "1"}, {name: "b", value: "two"}, {name: "c", value: ""},
      {name: "d", value: "x=y"}]],
    [["lone; ;e=\"quoted value\""], [{name: "", value: "lone"}, {name: "e", value: "\"quoted value\""}]],
  ];
  for (const [lines, want] of cases) {
    assert.deepStrictEqual(requestCookies(lines === undefined ? {} : {Cookie: lines}), want, String(lines));
  }
});

test("Set-Cookie: name, value and each attribute in any case, the last of a repeated one", () => {
  const cases = [
    ["sid=s1", {name: "sid", value: "s1"}],
    ["sid=s1; Path=/; HttpOnly", {name: "sid", value: "s1", path: "/", httpOnly: true}],
    ["pref=dark; domain=.example.test; PATH=/app; expires=Wed, 21 Oct 2037 07:28:00 GMT; " +
     "Max-Age=3600; secure; SameSite=Lax",
     {name: "pref", value: "dark", domain: ".example.test", path: "/app",
      expires: "Wed, 21 Oct 2037 07:28:00 GMT", maxAge: "3600", secure: true, sameSite: "Lax"}],
    ["a=b=c; Path=/x; Path=/y; Secure=yes; Unknown=1; Partitioned",
     {name: "a", value: "b=c", path: "/y", secure: true}],
    ["justvalue; HttpOnly", {name: "", value: "justvalue", httpOnly: true}],
    ["e=; Max-Age=0", {name: "e", value: "", maxAge: "0"}],
  ];
  for (const [line, want] of cases) {
    assert.deepStrictEqual(responseCookies({"Set-Cookie": [line]}), [want], line);
  }
  assert.deepStrictEqual(responseCookies({}), []);
  assert.strictEqual(responseCookies({"Set-Cookie": ["a=1", "b=2"]}).length, 2);
});

test("HAR cookies: Max-Age counts from the answer and wins over Expires; unreadable dates left out", () => {
  const at = Date.UTC(2030, 0, 1, 12, 0, 0);
  const cases = [
    [{name: "a", value: "1", maxAge: "60", expires: "Wed, 21 Oct 2037 07:28:00 GMT"},
     {name: "a", value: "1", expires: "2030-01-01T12:01:00.000Z"}],
    [{name: "a", value: "1", expires: "Wed, 21 Oct 2037 07:28:00 GMT", path: "/", secure: true},
     {name: "a", value: "1", path: "/", expires: "2037-10-21T07:28:00.000Z", secure: true}],
    [{name: "a", value: "1", maxAge: "-5"}, {name: "a", value: "1", expires: "1970-01-01T00:00:00.000Z"}],
    [{name: "a", value: "1", maxAge: "soon", expires: "not a date", httpOnly: true, sameSite: "Strict"},
     {name: "a", value: "1", httpOnly: true, sameSite: "Strict"}],
  ];
  for (const [cookie, want] of cases) {
    assert.deepStrictEqual(harCookie(cookie, at), want, JSON.stringify(cookie));
  }
});
