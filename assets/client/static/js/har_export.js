/*
 * Loaded records as a HAR 1.2 log, bodies decoded where the client decoded them, as browsers
 * write them. Loaded by the inspector page (window.KelvoHar) and by node (module.exports)
 * alike.
 */
(function (root) {
  "use strict";

  var Bytes = root.KelvoBytes || require("./bytes.js");
  var Records = root.KelvoRecords || require("./records.js");
  var Cookies = root.KelvoCookies || require("./cookies.js");
  var base64Bytes = Bytes.base64Bytes;
  var utf8Text = Bytes.utf8Text;
  var bytesBase64 = Bytes.bytesBase64;
  var firstHeader = Records.firstHeader;
  var headerPairs = Records.headerPairs;
  var urlOf = Records.urlOf;
  var cutNote = Records.cutNote;

  function harHeaders(header) {
    return headerPairs(header).map(function (pair) {
      return {name: pair[0], value: pair[1]};
    });
  }

  // "HTTP/1.0" from the first line of a message's raw form ("HTTP/1.0 200 OK" or
  // "GET / HTTP/1.0"); "" when there is none.
  function versionOf(raw, statusLine) {
    var line = "";
    try {
      line = root.atob((raw || "").slice(0, 8192)).split("\r\n")[0];
    } catch (e) {
      return "";
    }
    var words = line.split(" ");
    var version = statusLine ? words[0] : words[words.length - 1];
    return /^HTTP\/\d(\.\d)?$/.test(version || "") ? version : "";
  }

  // Text as it is; bytes that are no UTF-8 in Base64, as HAR writes binary bodies.
  function harText(target, bytes) {
    var text = utf8Text(bytes);
    if (text !== null) {
      target.text = text;
    } else {
      target.text = bytesBase64(bytes);
      target.encoding = "base64";
    }
    return target;
  }

  function harContent(body) {
    var bytes = body.decoded ? body.bytes : base64Bytes(body.Text);
    var content = {size: body.decoded ? bytes.length : body.Length, mimeType: body.RawContentType || ""};
    if (body.decoded) {
      content.compression = bytes.length - body.captured.length;
    }
    harText(content, bytes);
    var cut = cutNote(body);
    if (cut) {
      content.comment = cut;
    }
    return content;
  }

  function harEntry(txn) {
    var req = txn.Req;
    var resp = txn.Resp;
    var query = [];
    var params = req.Params || {};
    Object.keys(params).forEach(function (name) {
      params[name].forEach(function (value) {
        query.push({name: name, value: value});
      });
    });
    var request = {
      method: txn.Method,
      url: urlOf(txn, "http://localhost"),
      httpVersion: txn.Proto || versionOf(req.Raw, false) || "HTTP/1.1",
      cookies: Cookies.requestCookies(req.Header),
      headers: harHeaders(req.Header),
      queryString: query,
      headersSize: -1,
      bodySize: req.Body.Length
    };
    if (req.Body.Length > 0) {
      request.postData = harText({mimeType: req.Body.RawContentType || ""}, base64Bytes(req.Body.Text));
      var cut = cutNote(req.Body);
      if (cut) {
        request.postData.comment = cut;
      }
    }
    // The capture's own phases where the record has them; else all of Duration is waiting.
    var phases = txn.Timings || {Send: 0, Wait: txn.Duration / 1000000, Receive: 0};
    var timings = {send: phases.Send, wait: phases.Wait, receive: phases.Receive};
    var startMs = txn.StartMs || txn.Start * 1000;
    var setCookies = Cookies.responseCookies(resp.Header).map(function (cookie) {
      return Cookies.harCookie(cookie, startMs);
    });
    return {
      startedDateTime: new Date(startMs).toISOString(),
      time: timings.send + timings.wait + timings.receive,
      request: request,
      response: {
        status: txn.StatusCode,
        statusText: (resp.Status || "").replace(/^\d+\s*/, ""),
        httpVersion: resp.Status ? versionOf(resp.Raw, true) || "HTTP/1.1" : "",
        cookies: setCookies,
        headers: harHeaders(resp.Header),
        content: harContent(resp.Body),
        redirectURL: firstHeader(resp.Header, "Location"),
        headersSize: -1,
        bodySize: resp.Status ? resp.Body.Length : -1
      },
      cache: {},
      timings: timings,
      connection: (txn.ConnCtx && txn.ConnCtx.ClientAddr) || ""
    };
  }

  function harOf(txns) {
    return {
      log: {
        version: "1.2",
        creator: {name: "Kelvo inspector", version: "2.3.2"},
        entries: txns.map(harEntry)
      }
    };
  }

  var api = {
    versionOf: versionOf,
    harEntry: harEntry,
    harOf: harOf
  };
  if (typeof module === "object" && module.exports) {
    module.exports = api;
  } else {
    root.KelvoHar = api;
  }
})(typeof window !== "undefined" ? window : globalThis);
