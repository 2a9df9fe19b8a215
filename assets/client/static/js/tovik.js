/*
 * The inspector page: the list of captured HTTP transactions, the details of the selected one,
 * live updates over the WebSocket, finding, exporting, and replays (as captured or edited). The
 * server puts the page's data in window.data: {Txns: [...newest first], UiState: {Tunnels: [...]}}.
 *
 * The live feed carries list rows only, batched: {"Rows": [...oldest first], "Dropped": N}. A row
 * comes when its request is read and again, same Id, when its response is; the second updates
 * the first in place. The page applies what came at most once per animation frame. A row's
 * bodies and raw bytes are fetched from /http/in/txn when it is opened, and let go of when
 * another is; search runs on the server (/http/in/search), which holds the bodies. Once the
 * socket is open the page fetches every stored row (/http/in/rows), older ones than the
 * payload's too. When the feed says {"Resync": true} or the socket closes, the page says so,
 * connects again and fetches the rows afresh.
 */
(function (window, angular, $) {
  "use strict";

  var app = angular.module("tovik", ["ngSanitize"]);

  // Live transactions the page keeps; the oldest go first.
  var MAX_KEPT = 1000;

  // Nanoseconds as "12ms", "1.5s": two decimals at most, no trailing zeros.
  function formatDuration(ns) {
    var ms = ns / 1000000;
    if (ms > 1000) {
      return Math.round(ms / 1000 * 100) / 100 + "s";
    }
    return Math.round(ms * 100) / 100 + "ms";
  }

  function formatBytes(n) {
    return n.toLocaleString("en-US");
  }

  function pad2(n) {
    return (n < 10 ? "0" : "") + n;
  }

  function hex2(b) {
    return (b < 16 ? "0" : "") + b.toString(16);
  }

  // 8 bytes a line: the bytes in hex, a tab, the same bytes as characters.
  function hexRepr(bytes) {
    var lines = [];
    for (var start = 0; start < bytes.length; start += 8) {
      var hex = "";
      var chars = "";
      var end = Math.min(start + 8, bytes.length);
      for (var i = start; i < end; i++) {
        hex += hex2(bytes[i]) + " ";
        chars += (bytes[i] >= 0x20 && bytes[i] <= 0x7e ? String.fromCharCode(bytes[i]) : ".") + " ";
      }
      for (var pad = end - start; pad < 8; pad++) {
        hex += "   ";
      }
      lines.push(hex + "\t" + chars);
    }
    return lines.join("\n");
  }

  function escapeHtml(text) {
    return text.replace(/&/g, "&amp;").replace(/</g, "&lt;").replace(/>/g, "&gt;");
  }

  function base64Bytes(text) {
    var binary = window.atob(text || "");
    var bytes = new Uint8Array(binary.length);
    for (var i = 0; i < binary.length; i++) {
      bytes[i] = binary.charCodeAt(i);
    }
    return bytes;
  }

  // The bytes as text when they are UTF-8, else null.
  function utf8Text(bytes) {
    try {
      return new window.TextDecoder("utf-8", {fatal: true}).decode(bytes);
    } catch (e) {
      return null;
    }
  }

  function firstHeader(header, name) {
    var values = header && header[name];
    return values && values.length ? values[0] : "";
  }

  var HIGHLIGHT_CLASS = {
    "text/xml": "xml",
    "application/xml": "xml",
    "text/html": "xml",
    "text/css": "css",
    "application/json": "json",
    "text/javascript": "javascript",
    "application/javascript": "javascript"
  };

  // --- Bodies -------------------------------------------------------------------------------

  // Shows `text` in the body view: pretty-printed where it is XML or JSON without an error, then
  // highlighted in its class (or only escaped).
  function showText(body, text) {
    var cls = HIGHLIGHT_CLASS[body.ContentType];
    if (!body.Error) {
      try {
        if (cls === "xml" && body.ContentType !== "text/html") {
          text = window.vkbeautify.xml(text);
        } else if (cls === "json") {
          text = window.vkbeautify.json(text);
        }
      } catch (e) {
        // Shown as it came.
      }
    }
    body.text = text;
    var html;
    try {
      html = cls ? window.hljs.highlight(text, {language: cls, ignoreIllegals: true}).value : null;
    } catch (e) {
      html = null;
    }
    body.html = html === null ? escapeHtml(text) : html;
  }

  // The client decodes a content-encoded body once, bounded, and sends the result with a note
  // (Decoded, Decoding); the page shows that and decodes nothing itself.
  function prepareBody(body, header, binary) {
    body.isForm = body.ContentType === "application/x-www-form-urlencoded";
    body.exists = body.Length > 0;
    body.captured = base64Bytes(body.Text);
    body.truncated = body.captured.length < body.Length;
    body.encoding = firstHeader(header, "Content-Encoding");
    body.codingNote = body.Decoding || "";
    body.decoded = !!body.Decoded;
    body.bytes = body.decoded ? base64Bytes(body.Decoded) : body.captured;
    body.isImage = /^image\//.test(body.ContentType) && (body.decoded || !body.encoding);
    if (body.isImage) {
      body.imageUrl = "data:" + body.ContentType + ";base64," + (body.decoded ? body.Decoded : body.Text);
    }
    // Kept for callers that wait for a body to be shown as it will stay: it already is.
    body.ready = Promise.resolve();
    if (body.decoded) {
      var text = utf8Text(body.bytes);
      body.binaryDecoded = text === null;
      showText(body, text === null ? "" : text);
    } else {
      showText(body, binary || body.codingNote ? "" : window.Base64.decode(body.Text).text);
    }
  }

  function bytesBase64(bytes) {
    var binary = "";
    for (var i = 0; i < bytes.length; i += 0x8000) {
      binary += String.fromCharCode.apply(null, bytes.subarray(i, i + 0x8000));
    }
    return window.btoa(binary);
  }

  function prepareMessage(msg) {
    var raw = window.Base64.decode(msg.Raw);
    msg.RawBytes = hexRepr(raw.bytes);
    msg.RawText = msg.Binary ? "" : raw.text;
    if (msg.Wire !== undefined) {
      // The request exactly as it came; bytes that are no UTF-8 in hex.
      var wire = window.Base64.decode(msg.Wire);
      var wireText = utf8Text(new Uint8Array(wire.bytes));
      msg.WireText = wireText === null ? hexRepr(wire.bytes) : wireText;
      // The capture keeps the head and a body's worth after it; say so when more came.
      msg.WireCut = msg.WireTruncated ?
          "cut: only the first " + formatBytes(wire.bytes.length) + " bytes are kept" : "";
    }
    prepareBody(msg.Body, msg.Header, msg.Binary);
  }

  // --- Records ------------------------------------------------------------------------------

  var STATUS_CLASS = {"2": "text-info", "3": "muted", "4": "text-warning", "5": "text-error"};

  function hostOf(url) {
    return (url || "").replace(/^[a-z]+:\/\//i, "").replace(/\/.*$/, "");
  }

  // The request line's target as written, from the start of Raw (whole groups of four Base64
  // characters decode on their own).
  function targetOf(txn) {
    var head = "";
    try {
      head = window.atob(txn.Req.Raw.slice(0, 8192));
    } catch (e) {
      head = "";
    }
    var line = head.split("\r\n")[0].split(" ");
    return line.length >= 3 ? line[1] : txn.Path;
  }

  // The list row of a full record (as the page payload and /http/in/txn have them).
  function rowOfRecord(record) {
    var mp = record.Req.MethodPath;
    var space = mp.indexOf(" ");
    var resp = record.Resp || {};
    var tunnel = (record.ConnCtx && record.ConnCtx.Tunnel) || {};
    return {
      Id: record.Id,
      Method: mp.slice(0, space),
      Path: mp.slice(space + 1),
      Target: targetOf(record),
      Status: resp.Status || "",
      Duration: record.Duration,
      StartMs: record.StartMs || record.Start * 1000,
      ReqSize: record.Req.Body.Length,
      RespSize: resp.Body ? resp.Body.Length : 0,
      ContentType: resp.Body ? resp.Body.ContentType : "",
      TunnelUrl: tunnel.PublicUrl || "",
      ClientAddr: (record.ConnCtx && record.ConnCtx.ClientAddr) || "",
      Complete: !!resp.Status,
      Malformed: record.Req.Malformed || "",
      NoResponse: !!resp.NoResponse,
      ReplayOf: record.ReplayOf || ""
    };
  }

  // The texts the list shows of a row.
  function convert(row) {
    row.DurationText = formatDuration(row.Duration);
    var start = new Date(row.StartMs);
    row.TimeText = pad2(start.getHours()) + ":" + pad2(start.getMinutes()) + ":" +
        pad2(start.getSeconds());
    row.StatusClass = row.NoResponse ? "text-error" :
        STATUS_CLASS[(row.Status || "").charAt(0)] || "";
    row.StatusCode = parseInt(row.Status, 10) || 0;
    row.SizeText = row.Status ? formatBytes(row.RespSize) : "";
    row.TunnelHost = hostOf(row.TunnelUrl);
    return row;
  }

  // The filter box: words match the method, path and query; "status:4xx" (or "status:404"),
  // "method:POST" and "host:name" (the tunnel's public host) narrow further.
  function parseFilter(text) {
    var tests = [];
    (text || "").trim().split(/\s+/).forEach(function (word) {
      if (!word) {
        return;
      }
      var m = /^(status|method|host):(.*)$/i.exec(word);
      if (!m) {
        var w = word.toLowerCase();
        tests.push(function (txn) {
          return (txn.Method + " " + txn.Target + " " + txn.Path).toLowerCase().indexOf(w) >= 0;
        });
        return;
      }
      var key = m[1].toLowerCase();
      var value = m[2].toLowerCase();
      if (key === "status") {
        var pattern = new RegExp("^" + value.replace(/[^0-9x]/g, "").replace(/x/g, "[0-9]") + "$");
        tests.push(function (txn) {
          return txn.StatusCode > 0 && pattern.test(String(txn.StatusCode));
        });
      } else if (key === "method") {
        tests.push(function (txn) {
          return txn.Method.toLowerCase() === value;
        });
      } else {
        tests.push(function (txn) {
          return txn.TunnelHost.toLowerCase().indexOf(value) >= 0;
        });
      }
    });
    return function (txn) {
      for (var i = 0; i < tests.length; i++) {
        if (!tests[i](txn)) {
          return false;
        }
      }
      return true;
    };
  }

  // --- Exports ------------------------------------------------------------------------------

  // The captured headers as [name, value] pairs, in the order the record holds them.
  function headerPairs(header) {
    var pairs = [];
    Object.keys(header || {}).forEach(function (name) {
      header[name].forEach(function (value) {
        pairs.push([name, value]);
      });
    });
    return pairs;
  }

  function urlOf(txn, fallbackBase) {
    var base = (txn.ConnCtx && txn.ConnCtx.Tunnel && txn.ConnCtx.Tunnel.PublicUrl) || fallbackBase || "";
    return /^[a-z]+:\/\//i.test(txn.Target) ? txn.Target : base.replace(/\/$/, "") + txn.Target;
  }

  // A body the capture kept only in part: how much of it there is, else null.
  function cutNote(body) {
    var kept = base64Bytes(body.Text).length;
    if (!(body.Length > kept)) {
      return null;
    }
    return "body captured only in part: the first " + formatBytes(kept) + " of " +
        formatBytes(body.Length) + " bytes";
  }

  // A command that makes the same request to the tunnel's public address.
  function curlCommand(txn) {
    return window.KelvoCurl.curlCommand({
      method: txn.Method,
      url: urlOf(txn),
      proto: txn.Proto || "HTTP/1.1",
      headers: headerPairs(txn.Req.Header),
      body: base64Bytes(txn.Req.Body.Text)
    });
  }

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
      line = window.atob((raw || "").slice(0, 8192)).split("\r\n")[0];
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
    angular.forEach(req.Params || {}, function (values, name) {
      values.forEach(function (value) {
        query.push({name: name, value: value});
      });
    });
    var request = {
      method: txn.Method,
      url: urlOf(txn, "http://localhost"),
      httpVersion: txn.Proto || versionOf(req.Raw, false) || "HTTP/1.1",
      cookies: window.KelvoCookies.requestCookies(req.Header),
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
    var setCookies = window.KelvoCookies.responseCookies(resp.Header).map(function (cookie) {
      return window.KelvoCookies.harCookie(cookie, startMs);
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

  function download(name, data, type) {
    var url = window.URL.createObjectURL(new window.Blob([data], {type: type}));
    var a = document.createElement("a");
    a.href = url;
    a.download = name;
    document.body.appendChild(a);
    a.click();
    document.body.removeChild(a);
    window.setTimeout(function () {
      window.URL.revokeObjectURL(url);
    }, 10000);
  }

  function copyText(text) {
    if (window.navigator.clipboard && window.isSecureContext) {
      return window.navigator.clipboard.writeText(text);
    }
    var area = document.createElement("textarea");
    area.value = text;
    document.body.appendChild(area);
    area.select();
    document.execCommand("copy");
    document.body.removeChild(area);
    return Promise.resolve();
  }

  // --- The shared list ----------------------------------------------------------------------

  app.factory("txnSvc", ["$rootScope", "$http", function ($rootScope, $http) {
    // The payload stays as the server gave it (its 19 records at most); the rows made of it
    // keep no bodies but the opened one's.
    var data = window.data || {Txns: [], UiState: {Tunnels: []}};
    var tunnels = (data.UiState && data.UiState.Tunnels) || [];
    var txns = [];
    var byId = {};
    var shown = [];
    var active = null;
    var paused = false;
    var held = [];
    var heldById = {};
    var filterText = "";
    var searchText = "";
    var searchIds = null;  // the server's answer for searchText: Id -> true
    var searchAsked = "";
    var searchAgain = false;
    // history: the stored rows were fetched; evicted: how many older ones the server let go.
    var feed = {banner: "", dropped: 0, history: false, evicted: 0, maxKept: 0};
    var starting = true;  // the payload's rows are being listed

    // A change made outside a digest (a record that came back), shown at the next one.
    function later(change) {
      $rootScope.$applyAsync(change);
    }

    function prepare(txn) {
      if (txn.prepared || !txn.loaded) {
        return;
      }
      prepareMessage(txn.Req);
      prepareMessage(txn.Resp);
      txn.Req.Cookies = window.KelvoCookies.requestCookies(txn.Req.Header);
      txn.Resp.Cookies = window.KelvoCookies.responseCookies(txn.Resp.Header);
      txn.prepared = true;
    }

    // Puts a full record's messages on its row.
    function attach(txn, record) {
      txn.Req = record.Req;
      txn.Resp = record.Resp;
      txn.ConnCtx = record.ConnCtx;
      txn.Start = record.Start;
      txn.Proto = record.Proto;
      txn.Timings = record.Timings;
      if (record.StartMs) {
        txn.StartMs = record.StartMs;
      }
      txn.loaded = true;
      txn.loadedComplete = !!(record.Resp && record.Resp.Status);
      txn.prepared = false;
      txn.gone = false;
    }

    // Lets go of a row's bodies; it is fetched again when opened.
    function detach(txn) {
      delete txn.Req;
      delete txn.Resp;
      delete txn.ConnCtx;
      delete txn.Timings;
      txn.loaded = false;
      txn.prepared = false;
      txn.loading = null;
    }

    // Resolves when the row's record is on it (or the server no longer keeps it: txn.gone).
    function load(txn, again) {
      if (txn.loaded && (txn.loadedComplete || !txn.Complete)) {
        return Promise.resolve(txn);
      }
      if (!txn.loading) {
        txn.loading = $http.get("/http/in/txn", {params: {id: txn.Id}}).then(function (answer) {
          txn.loading = null;
          attach(txn, answer.data);
          // The answer came while the record was on its way: fetch it once more.
          if (!again && txn.Complete && !txn.loadedComplete) {
            return load(txn, true);
          }
          return txn;
        }, function (answer) {
          txn.loading = null;
          txn.gone = answer.status === 404;
          txn.loadError = txn.gone ? "" : String(answer.data || answer.statusText || "failed");
          return txn;
        });
      }
      return txn.loading;
    }

    function matchesSearch(txn) {
      return !searchText.trim() || (searchIds !== null && searchIds[txn.Id] === true);
    }

    function refilter() {
      var matches = parseFilter(filterText);
      shown.length = 0;
      for (var i = 0; i < txns.length; i++) {
        var txn = txns[i];
        if (matches(txn) && matchesSearch(txn)) {
          shown.push(txn);
        }
      }
    }

    // Asks the server which stored rows hold the search text; one question at a time, the
    // latest text asked again when the answer comes.
    function search() {
      var words = searchText.trim();
      if (!words) {
        searchIds = null;
        refilter();
        return;
      }
      if (searchAsked) {
        searchAgain = true;
        return;
      }
      searchAsked = words;
      $http.get("/http/in/search", {params: {q: words}}).then(function (answer) {
        var ids = {};
        (answer.data.Ids || []).forEach(function (id) {
          ids[id] = true;
        });
        if (searchAsked === searchText.trim()) {
          searchIds = ids;
        }
      }, function () {
        searchIds = {};
      }).then(function () {
        var again = searchAgain || searchAsked !== searchText.trim();
        searchAsked = "";
        searchAgain = false;
        refilter();
        if (again) {
          search();
        }
      });
    }

    // A row of the feed: a new row at the top, or the row of the same Id updated in place.
    function take(row) {
      var known = byId[row.Id];
      if (known) {
        var firstSeen = known.seenAt;
        angular.extend(known, convert(row));
        if (firstSeen && row.Complete && !known.TotalText) {
          known.TotalText = formatDuration((Date.now() - firstSeen) * 1000000);
        }
        if (known === active && known.loaded && row.Complete && !known.loadedComplete) {
          load(known).then(function () {
            prepare(known);
            later(angular.noop);
          });
        }
        return;
      }
      convert(row);
      row.seenAt = Date.now();
      row.loaded = false;
      txns.unshift(row);
      byId[row.Id] = row;
      while (txns.length > MAX_KEPT) {
        var dropped = txns.pop();
        delete byId[dropped.Id];
        if (dropped === active) {
          active = null;
        }
      }
      if (!active && !starting) {
        svc.setActive(row);
      }
    }

    // The stored rows (oldest first) merged into the list: known ones updated in place, the
    // others put where their time puts them, newest first; the newest MAX_KEPT stay.
    function merge(rows) {
      var older = [];
      rows.forEach(function (row) {
        if (byId[row.Id]) {
          take(row);
          return;
        }
        convert(row);
        row.seenAt = null;  // not seen live: its total time is not known here
        row.loaded = false;
        byId[row.Id] = row;
        older.unshift(row);
      });
      Array.prototype.push.apply(txns, older);
      txns.sort(function (a, b) {
        return b.StartMs - a.StartMs;
      });
      while (txns.length > MAX_KEPT) {
        var dropped = txns.pop();
        delete byId[dropped.Id];
        if (dropped === active) {
          active = null;
        }
      }
      if (searchText.trim()) {
        search();
      }
      refilter();
    }

    function hold(row) {
      var known = heldById[row.Id];
      if (known) {
        angular.extend(known, row);
        return;
      }
      held.push(row);
      heldById[row.Id] = row;
      if (held.length > MAX_KEPT * 2) {
        delete heldById[held.shift().Id];
      }
    }

    // Rows that came since the last frame, and whether a frame is asked for.
    var incoming = [];
    var frameAsked = false;
    function applyIncoming() {
      frameAsked = false;
      var rows = incoming;
      incoming = [];
      $rootScope.$apply(function () {
        rows.forEach(function (row) {
          if (paused) {
            hold(row);
          } else {
            take(row);
          }
        });
        if (!paused) {
          if (searchText.trim() && rows.length) {
            search();
          }
          refilter();
        }
      });
    }

    var svc = {
      all: function () {
        return txns;
      },
      shown: function () {
        return shown;
      },
      tunnels: function () {
        return tunnels;
      },
      feed: function () {
        return feed;
      },
      active: function () {
        return active;
      },
      setActive: function (txn) {
        if (active && active !== txn && active.loaded) {
          detach(active);
        }
        active = txn;
        if (!txn) {
          return;
        }
        load(txn).then(function () {
          if (active === txn) {
            prepare(txn);
          } else if (txn.loaded) {
            detach(txn);  // another row was opened meanwhile
          }
          later(angular.noop);
        });
      },
      // Resolves when the records of `list` are loaded and their bodies decoded where they can
      // be; the rows not opened let go of them again after `use` has run.
      prepared: function (list) {
        return Promise.all(list.map(function (txn) {
          return load(txn).then(function () {
            prepare(txn);
            return txn.loaded ? Promise.all([txn.Req.Body.ready, txn.Resp.Body.ready]) : null;
          });
        }));
      },
      release: function (list) {
        list.forEach(function (txn) {
          if (txn !== active && txn.loaded) {
            detach(txn);
          }
        });
      },
      isActive: function (txn) {
        return active === txn;
      },
      // A message of the live feed, applied at the next animation frame.
      push: function (message) {
        if (typeof message.Dropped === "number") {
          feed.dropped = message.Dropped;
        }
        (message.Rows || []).forEach(function (row) {
          incoming.push(row);
        });
        if (!frameAsked) {
          frameAsked = true;
          // A hidden tab gets no frames: a timer stands in for them.
          if (document.hidden) {
            window.setTimeout(applyIncoming, 250);
          } else {
            window.requestAnimationFrame(applyIncoming);
          }
        }
      },
      // Every stored row, as the server has them now (after a page load or a resync), and how
      // many older ones the server let go.
      reload: function () {
        return $http.get("/http/in/rows").then(function (answer) {
          feed.evicted = answer.data.Evicted || 0;
          feed.maxKept = answer.data.MaxKept || 0;
          feed.history = true;
          if (paused) {
            svc.push(answer.data);
            return;
          }
          if (typeof answer.data.Dropped === "number") {
            feed.dropped = answer.data.Dropped;
          }
          merge(answer.data.Rows || []);
        });
      },
      // Since when the page's list goes back: the time of its oldest row, "" when it has none.
      oldestTime: function () {
        return txns.length ? txns[txns.length - 1].TimeText : "";
      },
      setBanner: function (text) {
        feed.banner = text;
      },
      paused: function () {
        return paused;
      },
      held: function () {
        return held.length;  // one row a request, however often it was pushed
      },
      setPaused: function (value) {
        paused = value;
        if (!paused) {
          held.splice(0).forEach(take);
          heldById = {};
          if (searchText.trim()) {
            search();
          }
          refilter();
        }
      },
      clear: function () {
        txns.length = 0;
        byId = {};
        held.length = 0;
        heldById = {};
        active = null;
        refilter();
      },
      setFilter: function (filter, text) {
        filterText = filter || "";
        var changed = (text || "") !== searchText;
        searchText = text || "";
        if (changed) {
          search();
        }
        refilter();
      },
      find: function (id) {
        return byId[id] || null;
      }
    };

    // Oldest first, so that the newest ends on top; the newest keeps its record, as it is opened.
    var records = (data.Txns || []).slice().reverse();
    records.forEach(function (record) {
      var row = rowOfRecord(record);
      take(row);
      row.seenAt = null;  // not seen live: its total time is not known here
      if (record === records[records.length - 1]) {
        attach(row, record);
      }
    });
    starting = false;
    refilter();
    if (txns.length > 0) {
      svc.setActive(txns[0]);
    }
    return svc;
  }]);

  // The live feed, and a new connection with the rows fetched afresh whenever it was lost.
  app.run(["$rootScope", "txnSvc", function ($rootScope, txnSvc) {
    if (!window.WebSocket) {
      return;
    }
    var retry = null;
    function connect(resync) {
      var ws = new window.WebSocket("ws://" + window.location.host + "/_ws");
      var lost = false;
      ws.onopen = function () {
        console.log("connected websocket for real-time updates");
        // Rows pushed from now on come after the fetched ones and update them in place. At the
        // page's load this brings the stored rows older than the payload's, after first paint.
        txnSvc.reload().then(function () {
          if (resync) {
            txnSvc.setBanner("");
          }
        }, function () {
          $rootScope.$applyAsync(function () {
            txnSvc.setBanner("Could not fetch the requests again; retrying...");
          });
          ws.close();
        });
      };
      function again(text) {
        if (lost) {
          return;
        }
        lost = true;
        $rootScope.$applyAsync(function () {
          txnSvc.setBanner(text);
        });
        if (retry === null) {
          retry = window.setTimeout(function () {
            retry = null;
            connect(true);
          }, 1000);
        }
      }
      ws.onclose = function () {
        again("Live updates were interrupted: reconnecting and fetching the requests again...");
      };
      ws.onmessage = function (message) {
        var parsed = JSON.parse(message.data);
        if (parsed.Resync) {
          again("This page fell behind the live updates: fetching the requests again...");
          ws.close();
          return;
        }
        txnSvc.push(parsed);
      };
    }
    connect(false);
  }]);

  app.controller("HttpTxns", ["$scope", "txnSvc", function ($scope, txnSvc) {
    $scope.txns = txnSvc.all();
    $scope.shown = txnSvc.shown();
    $scope.tunnels = txnSvc.tunnels();
    $scope.feed = txnSvc.feed();
    $scope.find = {filter: "", search: ""};
    $scope.$watchGroup(["find.filter", "find.search"], function () {
      txnSvc.setFilter($scope.find.filter, $scope.find.search);
    });
    $scope.oldestTime = txnSvc.oldestTime;
    $scope.paused = txnSvc.paused;
    $scope.held = txnSvc.held;
    $scope.togglePause = function () {
      txnSvc.setPaused(!txnSvc.paused());
    };
    $scope.clear = txnSvc.clear;
    // The tunnel column, where the client has more than one tunnel.
    $scope.manyTunnels = function () {
      var hosts = {};
      $scope.tunnels.forEach(function (t) {
        hosts[hostOf(t.PublicUrl)] = true;
      });
      txnSvc.all().forEach(function (t) {
        hosts[t.TunnelHost] = true;
      });
      return Object.keys(hosts).length > 1;
    };
    $scope.exportHar = function (all) {
      var list = all ? txnSvc.shown().slice() : (txnSvc.active() ? [txnSvc.active()] : []);
      // A HAR holds bodies decoded, as browsers write them.
      txnSvc.prepared(list).then(function () {
        var kept = list.filter(function (txn) {
          return txn.loaded;
        });
        download(all ? "kelvo.har" : "kelvo-" + (list[0] ? list[0].Id : "none") + ".har",
                 JSON.stringify(harOf(kept), null, 2), "application/json");
        txnSvc.release(list);
      });
    };
  }]);

  app.controller("TxnNavItem", ["$scope", "txnSvc", function ($scope, txnSvc) {
    $scope.isActive = function () {
      return txnSvc.isActive($scope.txn);
    };
    $scope.makeActive = function () {
      txnSvc.setActive($scope.txn);
    };
  }]);

  // --- Timings ------------------------------------------------------------------------------

  // The record's phases (milliseconds) as the detail's bar draws them: each phase's share of
  // their sum; null when none was measured.
  function waterfallOf(timings) {
    if (!timings) {
      return null;
    }
    var phases = [["Send", "send"], ["Wait", "wait"], ["Receive", "receive"]].map(function (p) {
      return {name: p[0], cls: p[1], ms: timings[p[0]] || 0};
    });
    var total = phases.reduce(function (sum, p) {
      return sum + p.ms;
    }, 0);
    if (!(total > 0)) {
      return null;
    }
    phases.forEach(function (p) {
      p.text = formatDuration(p.ms * 1000000);
      p.style = {width: (p.ms / total * 100).toFixed(2) + "%"};
    });
    return {phases: phases, total: formatDuration(total * 1000000)};
  }

  // --- A replay beside its original -----------------------------------------------------------

  function headerText(header, name) {
    var values = header && header[name];
    return values ? values.join(", ") : null;
  }

  function answerBytes(body) {
    if (!body) {
      return new Uint8Array(0);
    }
    return base64Bytes(body.Decoded || body.Text);
  }

  function sameBytes(a, b) {
    if (a.length !== b.length) {
      return false;
    }
    for (var i = 0; i < a.length; i++) {
      if (a[i] !== b[i]) {
        return false;
      }
    }
    return true;
  }

  // The two answers of an original and its replay (full records): status, time and size side
  // by side, the headers whose values differ, and a line diff of text bodies.
  function compareAnswers(original, replay) {
    var left = original.Resp || {};
    var right = replay.Resp || {};
    var sides = [original, replay].map(function (record) {
      var resp = record.Resp || {};
      return {
        time: convert(rowOfRecord(record)).TimeText,
        status: resp.Status || "(no answer yet)",
        duration: resp.Status ? formatDuration(record.Duration) : "",
        size: resp.Body ? formatBytes(resp.Body.Length) + " bytes" : ""
      };
    });
    var names = {};
    Object.keys(left.Header || {}).concat(Object.keys(right.Header || {})).forEach(function (name) {
      names[name] = true;
    });
    var headers = Object.keys(names).sort().map(function (name) {
      return {name: name, left: headerText(left.Header, name), right: headerText(right.Header, name)};
    }).filter(function (h) {
      return h.left !== h.right;
    });
    var a = answerBytes(left.Body);
    var b = answerBytes(right.Body);
    var textA = utf8Text(a);
    var textB = utf8Text(b);
    var body = {lines: [], note: ""};
    if (textA === null || textB === null) {
      body.note = sameBytes(a, b) ? "The bodies are the same " + formatBytes(a.length) + " bytes." :
          "Binary bodies, not the same: " + formatBytes(a.length) + " and " + formatBytes(b.length) +
          " bytes.";
    } else {
      var diff = window.KelvoDiff.lineDiff(textA, textB);
      var changed = diff.lines.some(function (line) {
        return line.op !== "same";
      });
      if (!changed) {
        body.note = textA === "" ? "Both bodies are empty." :
            "The bodies are the same (" + formatBytes(diff.lines.length) + " lines).";
      } else {
        body.lines = diff.lines;
      }
      if (diff.cut) {
        body.note += (body.note ? " " : "") + "Only the first " + formatBytes(window.KelvoDiff.MAX_LINES) +
            " lines of each body were compared.";
      }
    }
    [left, right].forEach(function (resp, i) {
      var cut = resp.Body ? cutNote(resp.Body) : null;
      if (cut) {
        body.note += (body.note ? " " : "") + (i ? "The replay's " : "The original's ") + cut + ".";
      }
    });
    return {sides: sides, headers: headers, body: body};
  }

  app.controller("HttpTxn", ["$scope", "$http", "txnSvc", function ($scope, $http, txnSvc) {
    $scope.$watch(function () {
      return txnSvc.active();
    }, function (txn) {
      $scope.txn = txn;
      $scope.compare = null;
      if (!txn) {
        return;
      }
      $scope.startIso = new Date(txn.StartMs).toISOString();
      var addr = txn.ClientAddr || "";
      $scope.ip = addr.split(":")[0];
    });
    $scope.$watch("txn.Timings", function (timings) {
      $scope.waterfall = waterfallOf(timings);
    });
    // The row this one replays, where the page lists it.
    $scope.replayOf = function () {
      return $scope.txn && $scope.txn.ReplayOf ? txnSvc.find($scope.txn.ReplayOf) : null;
    };
    // The rows that replay this one, newest first.
    $scope.replays = function () {
      var id = $scope.txn && $scope.txn.Id;
      return id ? txnSvc.all().filter(function (row) {
        return row.ReplayOf === id;
      }) : [];
    };
    $scope.open = function (row) {
      txnSvc.setActive(row);
    };
    function record(id, what) {
      return $http.get("/http/in/txn", {params: {id: id}}).then(function (answer) {
        return answer.data;
      }, function (answer) {
        throw new Error(answer.status === 404 ? "The " + what + " is no longer kept by the inspector." :
            String(answer.data || answer.statusText || "failed"));
      });
    }
    $scope.compareWith = function (originalId, replayId) {
      var asked = {loading: true};
      $scope.compare = asked;
      Promise.all([record(originalId, "original"), record(replayId, "replay")]).then(function (records) {
        return compareAnswers(records[0], records[1]);
      }).catch(function (e) {
        return {error: e.message};
      }).then(function (shown) {
        $scope.$applyAsync(function () {
          if ($scope.compare === asked) {
            $scope.compare = shown;
          }
        });
      });
    };
    $scope.closeCompare = function () {
      $scope.compare = null;
    };
  }]);

  // --- The edit form -------------------------------------------------------------------------
  //
  // The form holds the request line, the head's lines and the body; what is sent is exactly
  // those bytes, lines ended by CRLF, with the Content-Length fixed to the body if the box is
  // ticked. A body that is no plain text is edited as hex bytes, so no byte is lost to a text
  // decoding; a text box only holds line feeds, so a body with CRLF line ends is edited with
  // line feeds and sent with CRLF.

  var BODY_MODES = [
    {id: "text", label: "text"},
    {id: "crlf", label: "text, CRLF line ends"},
    {id: "hex", label: "hex bytes"}
  ];

  function hexLines(bytes) {
    var lines = [];
    for (var start = 0; start < bytes.length; start += 16) {
      var line = [];
      for (var i = start; i < Math.min(start + 16, bytes.length); i++) {
        line.push(hex2(bytes[i]));
      }
      lines.push(line.join(" "));
    }
    return lines.join("\n");
  }

  function bodyModeOf(bytes) {
    var text = utf8Text(bytes);
    if (text === null || /[\u0000-\u0008\u000b\u000c\u000e-\u001f\u007f]/.test(text)) {
      return "hex";
    }
    var noCrlf = text.replace(/\r\n/g, "");
    if (/\r/.test(noCrlf)) {
      return "hex";
    }
    return text.indexOf("\r\n") >= 0 && noCrlf.indexOf("\n") < 0 ? "crlf" : "text";
  }

  function bodyShown(bytes, mode) {
    if (mode === "hex") {
      return hexLines(bytes);
    }
    var text = new window.TextDecoder("utf-8").decode(bytes);
    return mode === "crlf" ? text.replace(/\r\n/g, "\n") : text;
  }

  // The body's bytes as the form shows them in `mode`; throws when the hex is no hex.
  function bodyBytes(shown, mode) {
    if (mode === "hex") {
      var digits = shown.replace(/\s+/g, "");
      if (!/^([0-9a-fA-F]{2})*$/.test(digits)) {
        throw new Error("the body is not hex bytes (two hex digits a byte)");
      }
      var bytes = new Uint8Array(digits.length / 2);
      for (var i = 0; i < bytes.length; i++) {
        bytes[i] = parseInt(digits.substr(i * 2, 2), 16);
      }
      return bytes;
    }
    var text = shown.replace(/\r\n/g, "\n");
    return new window.TextEncoder().encode(mode === "crlf" ? text.replace(/\n/g, "\r\n") : text);
  }

  // The request's bytes as the form holds them.
  function editedRequest(form) {
    var lines = [form.method.trim() + " " + form.target.trim() + " " + form.version.trim()];
    form.headers.split(/\r?\n/).forEach(function (line) {
      if (line.trim()) {  // a blank line would end the head early
        lines.push(line);
      }
    });
    var head = new window.TextEncoder().encode(lines.join("\r\n") + "\r\n\r\n");
    var body = bodyBytes(form.body, form.bodyMode);
    var all = new Uint8Array(head.length + body.length);
    all.set(head, 0);
    all.set(body, head.length);
    return all;
  }

  // The Host line of the raw head: the record's headers leave Host out.
  function hostLine(raw) {
    var head = "";
    try {
      head = window.atob((raw || "").slice(0, 8192));
    } catch (e) {
      return null;
    }
    var lines = head.split("\r\n\r\n")[0].split("\r\n");
    for (var i = 1; i < lines.length; i++) {
      if (/^host:/i.test(lines[i])) {
        return new window.TextDecoder("utf-8").decode(Uint8Array.from(lines[i], function (c) {
          return c.charCodeAt(0);
        }));
      }
    }
    return null;
  }

  function editFormOf(txn) {
    var bytes = base64Bytes(txn.Req.Body.Text);
    var mode = bodyModeOf(bytes);
    var lines = [];
    var host = hostLine(txn.Req.Raw);
    if (host !== null) {
      lines.push(host);
    }
    headerPairs(txn.Req.Header).forEach(function (pair) {
      lines.push(pair[0] + ": " + pair[1]);
    });
    return {
      method: txn.Method,
      target: txn.Target,
      version: txn.Proto || "HTTP/1.1",
      headers: lines.join("\n"),
      body: bodyShown(bytes, mode),
      bodyMode: mode,
      shownMode: mode,
      fixLength: true,
      cut: cutNote(txn.Req.Body)
    };
  }

  app.controller("HttpRequest", ["$scope", "$http", "txnSvc", function ($scope, $http, txnSvc) {
    $scope.$watch(function () {
      return txnSvc.active();
    }, function () {
      $scope.editing = null;
      $scope.replayAnswer = null;
    });
    $scope.$watch(function () {
      var txn = txnSvc.active();
      return txn ? txn.Req : null;
    }, function (req) {
      $scope.Req = req || null;
    });
    function post(fields) {
      var txn = txnSvc.active();
      if (!txn) {
        return;
      }
      var data = "txnid=" + encodeURIComponent(txn.Id);
      if (fields.request !== undefined) {
        data += "&requestBase64=" + encodeURIComponent(bytesBase64(fields.request));
        if (fields.fixLength) {
          data += "&fixLength=1";
        }
      }
      $scope.replayAnswer = null;
      $http({
        method: "POST",
        url: "/http/in/replay",
        data: data,
        headers: {"Content-Type": "application/x-www-form-urlencoded"}
      }).then(function () {
        $scope.replayAnswer = {ok: true, text: "Replayed"};
        if (fields.request !== undefined) {
          $scope.editing = null;
        }
      }, function (answer) {
        $scope.replayAnswer = {ok: false, text: String(answer.data || answer.statusText || "failed").trim()};
      });
    }
    $scope.replay = function () {
      post({});
    };
    $scope.edit = function () {
      var txn = txnSvc.active();
      $scope.editing = txn ? editFormOf(txn) : null;
    };
    $scope.bodyModes = BODY_MODES;
    // The body shown again in the mode chosen, its bytes kept.
    $scope.changeBodyMode = function () {
      var form = $scope.editing;
      try {
        form.body = bodyShown(bodyBytes(form.body, form.shownMode), form.bodyMode);
        form.shownMode = form.bodyMode;
      } catch (e) {
        form.bodyMode = form.shownMode;
        $scope.replayAnswer = {ok: false, text: e.message};
      }
    };
    $scope.sendEdited = function () {
      var bytes;
      try {
        bytes = editedRequest($scope.editing);
      } catch (e) {
        $scope.replayAnswer = {ok: false, text: e.message};
        return;
      }
      post({request: bytes, fixLength: $scope.editing.fixLength});
    };
    $scope.cancelEdit = function () {
      $scope.editing = null;
    };
    $scope.copyCurl = function () {
      var txn = txnSvc.active();
      if (!txn) {
        return;
      }
      // A part of the body is no request to make again.
      var cut = cutNote(txn.Req.Body);
      if (cut) {
        $scope.replayAnswer = {ok: false, text: "Not copied: the " + cut};
        return;
      }
      copyText(curlCommand(txn));
    };
  }]);

  app.controller("HttpResponse", ["$scope", "txnSvc", function ($scope, txnSvc) {
    $scope.$watch(function () {
      var txn = txnSvc.active();
      return txn ? txn.Resp : null;
    }, function (resp) {
      $scope.Resp = resp;
      var status = (resp && resp.Status) || "";
      $scope.statusClass = STATUS_CLASS[status.charAt(0)] || "";
    });
  }]);

  // <div tabs="Summary,Headers,Raw,Binary" btn="Replay" onbtnclick="replay()">: a tab bar over
  // its contents, which show the current tab with isTab('Name'). It starts on the first tab.
  app.directive("tabs", function () {
    return {
      restrict: "A",
      scope: true,
      transclude: true,
      template: '<ul class="nav nav-tabs">' +
          '<li ng-repeat="name in tabNames" ng-class="{active: name === currentTab}">' +
          '<a href="" ng-click="setTab(name)">{{name}}</a></li>' +
          '<li class="pull-right" ng-if="btnText">' +
          '<button type="button" class="btn btn-primary btn-small" ng-click="onButton()">' +
          '{{btnText}}</button></li></ul><div class="tabs-content"></div>',
      link: function (scope, element, attrs, ctrl, transclude) {
        scope.tabNames = attrs.tabs.split(",");
        scope.currentTab = scope.tabNames[0];
        scope.btnText = attrs.btn;
        scope.setTab = function (name) {
          scope.currentTab = name;
        };
        scope.isTab = function (name) {
          return scope.currentTab === name;
        };
        scope.onButton = function () {
          if (attrs.onbtnclick) {
            scope.$eval(attrs.onbtnclick);
          }
        };
        transclude(scope, function (clone) {
          $(element).children(".tabs-content").append(clone);
        });
      }
    };
  });

  // <keyval title="Headers" tuples="Req.Header">: a table of names and their values, hidden when
  // there is none.
  app.directive("keyval", function () {
    return {
      restrict: "E",
      scope: {title: "@", tuples: "="},
      template: '<div ng-show="hasKeys()"><h6>{{title}}</h6>' +
          '<table class="table table-condensed keyval">' +
          '<tr ng-repeat="pair in pairs track by $index"><th>{{pair[0]}}</th>' +
          '<td><div ng-repeat="value in pair[1] track by $index">{{value}}</div></td></tr>' +
          '</table></div>',
      link: function (scope) {
        // An array of [name, values]: ng-repeat over an object skips names that start with "$".
        scope.$watch("tuples", function (tuples) {
          scope.pairs = Object.keys(tuples || {}).map(function (name) {
            return [name, tuples[name]];
          });
        });
        scope.hasKeys = function () {
          return !!scope.tuples && Object.keys(scope.tuples).length > 0;
        };
      }
    };
  });

  // Paints the element holding the piece of text under `root` in which `offset` falls; an
  // offset at the very end falls in the last piece. A character that stands directly in `root`
  // is wrapped first, so that only it is painted.
  function markOffset(root, offset) {
    var walker = document.createTreeWalker(root, NodeFilter.SHOW_TEXT, null);
    var node;
    var last = null;
    while ((node = walker.nextNode())) {
      var length = node.nodeValue.length;
      if (length === 0) {
        continue;
      }
      if (offset < length) {
        break;
      }
      offset -= length;
      last = node;
    }
    if (!node) {
      if (!last || offset !== 0) {
        return;
      }
      node = last;
      offset = last.nodeValue.length - 1;
    }
    var holder = node.parentNode;
    if (holder === root) {
      var at = node.splitText(offset);
      at.splitText(1);
      holder = document.createElement("span");
      root.replaceChild(holder, at);
      holder.appendChild(at);
    }
    holder.style.backgroundColor = "orange";
    holder.className += " error-offset";
  }

  function fileNameOf(path, contentType) {
    var name = (path || "").split("?")[0].split("/").pop() || "body";
    if (name.indexOf(".") < 0) {
      var ext = {"application/json": ".json", "text/html": ".html", "text/plain": ".txt",
                 "application/xml": ".xml", "text/xml": ".xml", "image/png": ".png",
                 "image/jpeg": ".jpg", "image/gif": ".gif", "text/css": ".css"}[contentType];
      name += ext || ".bin";
    }
    return name;
  }

  // <div body="Req.Body" binary="Req.Binary" path="...">: a message body, prepared by
  // prepareBody; shown decoded where it was content-encoded, an image as an image.
  app.directive("body", ["$timeout", function ($timeout) {
    return {
      restrict: "A",
      scope: {body: "=", binary: "=", path: "="},
      template: '<div ng-show="body.exists">' +
          '<h6><span class="body-length">{{body.Length | number}} bytes</span> ' +
          '<span class="muted">{{body.RawContentType}}</span>' +
          '<span class="body-actions pull-right">' +
          '<button type="button" class="btn btn-mini copy-body" ng-click="copy()">Copy body</button> ' +
          '<button type="button" class="btn btn-mini download-body" ng-click="save()">Download body</button>' +
          '</span></h6>' +
          '<div class="coding-note muted" ng-show="body.codingNote">{{body.codingNote}}</div>' +
          '<img class="body-image" ng-if="body.isImage" ng-src="{{body.imageUrl}}">' +
          '<pre class="body-text" ng-show="!body.isForm && !body.isImage && (!binary || body.decoded) && !body.binaryDecoded">' +
          '<code ng-bind-html="body.html"></code></pre>' +
          '<keyval ng-if="body.isForm" title="Form Params" tuples="body.Form"></keyval>' +
          '<div class="alert" ng-show="body.Error"><strong>{{body.Error}}</strong></div></div>',
      link: function (scope, element) {
        scope.copy = function () {
          copyText(scope.body.decoded ? (utf8Text(scope.body.bytes) || "") : window.Base64.decode(scope.body.Text).text);
        };
        scope.save = function () {
          download(fileNameOf(scope.path, scope.body.ContentType), scope.body.bytes,
                   scope.body.ContentType || "application/octet-stream");
        };
        scope.$watch("body", function (body) {
          if (!body || !(body.ErrorOffset > -1)) {
            return;
          }
          $timeout(function () {
            var code = $(element).find("pre.body-text code")[0];
            if (code) {
              markOffset(code, body.ErrorOffset);
            }
          });
        });
      }
    };
  }]);

  // <abbr timeago="startIso">: the time in words, refreshed, its tooltip the ISO-8601 time.
  app.directive("timeago", function () {
    return {
      restrict: "A",
      link: function (scope, element, attrs) {
        var started = false;
        scope.$watch(attrs.timeago, function (iso) {
          if (!iso) {
            return;
          }
          $(element).attr("title", iso);
          if (!started) {
            $(element).timeago();
            started = true;
          } else {
            $(element).timeago("update", iso);
            $(element).attr("title", iso);
          }
        });
      }
    };
  });

  $.timeago.settings.refreshMillis = 30000;
})(window, window.angular, window.jQuery);
