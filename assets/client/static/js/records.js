/*
 * Captured records as the inspector lists them: a full record's list row and the texts the
 * list shows of it, its headers in order, its address at the tunnel, and a note for a body
 * kept only in part. Loaded by the inspector page (window.KelvoRecords) and by node
 * (module.exports) alike.
 */
(function (root) {
  "use strict";

  var Format = root.KelvoFormat || require("./format.js");
  var Bytes = root.KelvoBytes || require("./bytes.js");
  var formatDuration = Format.formatDuration;
  var formatBytes = Format.formatBytes;
  var pad2 = Format.pad2;
  var base64Bytes = Bytes.base64Bytes;

  function firstHeader(header, name) {
    var values = header && header[name];
    return values && values.length ? values[0] : "";
  }

  var STATUS_CLASS = {"2": "text-info", "3": "muted", "4": "text-warning", "5": "text-error"};

  function hostOf(url) {
    return (url || "").replace(/^[a-z]+:\/\//i, "").replace(/\/.*$/, "");
  }

  // The request line's target as written, from the start of Raw (whole groups of four Base64
  // characters decode on their own); "" when Raw has no request line.
  function targetOf(txn) {
    var head = "";
    try {
      head = root.atob(txn.Req.Raw.slice(0, 8192));
    } catch (e) {
      head = "";
    }
    var line = head.split("\r\n")[0].split(" ");
    return line.length >= 3 ? line[1] : "";
  }

  // The list row of a full record (as the page payload and /http/in/txn have them).
  function rowOfRecord(record) {
    var mp = record.Req.MethodPath;
    var space = mp.indexOf(" ");
    var path = mp.slice(space + 1);
    var resp = record.Resp || {};
    return {
      Id: record.Id,
      Method: mp.slice(0, space),
      Path: path,
      Target: targetOf(record) || path,
      Status: resp.Status || "",
      Duration: record.Duration,
      StartMs: record.StartMs || record.Start * 1000,
      ReqSize: record.Req.Body.Length,
      RespSize: resp.Body ? resp.Body.Length : 0,
      ContentType: resp.Body ? resp.Body.ContentType : "",
      TunnelUrl: tunnelUrlOf(record),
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

  // The public URL of the tunnel a record came through; "" when the record does not say.
  function tunnelUrlOf(record) {
    return (record.ConnCtx && record.ConnCtx.Tunnel && record.ConnCtx.Tunnel.PublicUrl) || "";
  }

  // The request's URL at the tunnel's public address; `fallbackBase` stands in for that address
  // where the record has none (else the URL is the target alone).
  function urlOf(txn, fallbackBase) {
    var base = tunnelUrlOf(txn) || fallbackBase || "";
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

  var api = {
    STATUS_CLASS: STATUS_CLASS,
    firstHeader: firstHeader,
    hostOf: hostOf,
    targetOf: targetOf,
    rowOfRecord: rowOfRecord,
    convert: convert,
    headerPairs: headerPairs,
    tunnelUrlOf: tunnelUrlOf,
    urlOf: urlOf,
    cutNote: cutNote
  };
  if (typeof module === "object" && module.exports) {
    module.exports = api;
  } else {
    root.KelvoRecords = api;
  }
})(typeof window !== "undefined" ? window : globalThis);
