/*
 * Cookies of a captured exchange, read from a request's Cookie headers and a response's
 * Set-Cookie headers (RFC 6265: a pair without "=" is a value with an empty name; attribute
 * names in any case; an attribute given twice counts as its last). The Cookies tab and the HAR
 * export both read them from here. Loaded by the inspector page (window.KelvoCookies) and by
 * node (module.exports) alike.
 *
 *   requestCookies(header)   -> [{name, value}]
 *   responseCookies(header)  -> [{name, value, path?, domain?, expires?, maxAge?, secure?,
 *                                 httpOnly?, sameSite?}]  (expires and maxAge as written)
 *   harCookie(cookie, atMs)  -> the cookie as HAR writes it, expires as an ISO time
 *
 * `header` maps a header name to its list of values, as the records have them.
 */
(function (root) {
  "use strict";

  function pair(text) {
    var eq = text.indexOf("=");
    if (eq < 0) {
      return {name: "", value: text.trim()};
    }
    return {name: text.slice(0, eq).trim(), value: text.slice(eq + 1).trim()};
  }

  function values(header, name) {
    return (header && header[name]) || [];
  }

  function requestCookies(header) {
    var cookies = [];
    values(header, "Cookie").forEach(function (line) {
      line.split(";").forEach(function (part) {
        if (part.trim()) {
          cookies.push(pair(part));
        }
      });
    });
    return cookies;
  }

  var FLAGS = {secure: "secure", httponly: "httpOnly"};
  var VALUED = {path: "path", domain: "domain", expires: "expires", "max-age": "maxAge",
                samesite: "sameSite"};

  function setCookie(line) {
    var parts = line.split(";");
    var cookie = pair(parts.shift());
    parts.forEach(function (part) {
      var attribute = pair(part);
      // An attribute without "=" comes back as a value without a name; a flag given a value
      // ("Secure=yes") is still set.
      var key = (attribute.name || attribute.value).toLowerCase();
      if (FLAGS[key]) {
        cookie[FLAGS[key]] = true;
      } else if (attribute.name && VALUED[key]) {
        cookie[VALUED[key]] = attribute.value;
      }
    });
    return cookie;
  }

  function responseCookies(header) {
    return values(header, "Set-Cookie").map(setCookie);
  }

  // When the cookie stops: Max-Age (seconds after the answer, `atMs`) wins over Expires; null
  // when neither says or neither can be read.
  function expiry(cookie, atMs) {
    if (cookie.maxAge !== undefined && /^-?\d+$/.test(cookie.maxAge)) {
      var seconds = parseInt(cookie.maxAge, 10);
      return new Date(seconds <= 0 ? 0 : atMs + seconds * 1000);
    }
    if (cookie.expires !== undefined) {
      var when = new Date(cookie.expires);
      return isNaN(when.getTime()) ? null : when;
    }
    return null;
  }

  function harCookie(cookie, atMs) {
    var out = {name: cookie.name, value: cookie.value};
    ["path", "domain"].forEach(function (key) {
      if (cookie[key] !== undefined) {
        out[key] = cookie[key];
      }
    });
    var when = expiry(cookie, atMs);
    if (when) {
      out.expires = when.toISOString();
    }
    ["httpOnly", "secure", "sameSite"].forEach(function (key) {
      if (cookie[key] !== undefined) {
        out[key] = cookie[key];
      }
    });
    return out;
  }

  var api = {requestCookies: requestCookies, responseCookies: responseCookies, harCookie: harCookie};
  if (typeof module === "object" && module.exports) {
    module.exports = api;
  } else {
    root.KelvoCookies = api;
  }
})(this);
