/*
 * The WebSocket messages under a "101" row of the inspector: the <div ws-messages> of the detail
 * lists them (direction, time, opcode, size, a text or hex preview, a close's code and reason)
 * and says how many the capture keeps.
 *
 * The messages are fetched from /http/in/ws?id=ID&from=N, N the number after the last one shown:
 * when the row is opened, and again whenever the live feed's row counts more (WsMessages; the
 * feed sends at most a message per 50 ms). One question at a time per row.
 *
 * Loaded by the inspector page (window.KelvoWs, and the directive on the "tovik" module) and by
 * node (module.exports) alike; the helpers below touch no page.
 */
(function (root) {
  "use strict";

  var OPCODES = {1: "text", 2: "binary", 8: "close", 9: "ping", 10: "pong"};
  var TEXT_PREVIEW = 300;  // characters of a text shown
  var HEX_PREVIEW = 48;    // bytes of a binary shown

  function base64Bytes(data) {
    var binary = root.atob ? root.atob(data) : Buffer.from(data, "base64").toString("latin1");
    var bytes = new Uint8Array(binary.length);
    for (var i = 0; i < binary.length; i++) {
      bytes[i] = binary.charCodeAt(i);
    }
    return bytes;
  }

  // The bytes as text when they are UTF-8, else null; a prefix cut inside a character is text.
  function utf8Text(bytes, cut) {
    try {
      return new TextDecoder("utf-8", {fatal: true}).decode(bytes, {stream: !!cut});
    } catch (e) {
      return null;
    }
  }

  function hex2(b) {
    return (b < 16 ? "0" : "") + b.toString(16);
  }

  function hexPreview(bytes, more) {
    var parts = [];
    for (var i = 0; i < Math.min(bytes.length, HEX_PREVIEW); i++) {
      parts.push(hex2(bytes[i]));
    }
    return parts.join(" ") + (more || bytes.length > HEX_PREVIEW ? " \u2026" : "");
  }

  function sizeText(n) {
    if (n < 1024) {
      return n + " B";
    }
    if (n < 1024 * 1024) {
      return (n / 1024).toFixed(1).replace(/\.0$/, "") + " KiB";
    }
    return (n / (1024 * 1024)).toFixed(1).replace(/\.0$/, "") + " MiB";
  }

  function pad(n, width) {
    var s = String(n);
    while (s.length < width) {
      s = "0" + s;
    }
    return s;
  }

  function timeText(ms) {
    var t = new Date(ms);
    return pad(t.getHours(), 2) + ":" + pad(t.getMinutes(), 2) + ":" + pad(t.getSeconds(), 2) +
        "." + pad(t.getMilliseconds(), 3);
  }

  // What the list shows of one message of /http/in/ws.
  function describe(m) {
    var bytes = base64Bytes(m.Data || "");
    var text = m.Opcode === 2 ? null : utf8Text(bytes, m.Truncated);
    var preview;
    var binary = false;
    if (m.Opcode === 8) {
      preview = m.CloseCode === null || m.CloseCode === undefined ? "no status" :
          String(m.CloseCode) + (m.CloseReason ? " " + m.CloseReason : "");
    } else if (text !== null) {
      var more = m.Truncated || text.length > TEXT_PREVIEW;
      preview = text.slice(0, TEXT_PREVIEW) + (more ? "\u2026" : "");
    } else {
      preview = hexPreview(bytes, m.Truncated);
      binary = true;
    }
    return {
      seq: m.Seq,
      toService: !!m.ToService,
      arrow: m.ToService ? "\u2191" : "\u2193",
      direction: m.ToService ? "sent by the client to the service" : "sent by the service",
      time: timeText(m.TimeMs),
      opcode: OPCODES[m.Opcode] || "opcode " + m.Opcode,
      size: sizeText(m.Size) + (m.Truncated ? " (cut)" : ""),
      compressed: !!m.Compressed,
      preview: preview,
      binary: binary
    };
  }

  // The line under the heading: the bound the capture keeps, and what it let go of.
  function boundText(answer) {
    var parts = ["last " + answer.MaxMessages + " messages / " + sizeText(answer.MaxBytes) +
        " kept"];
    if (answer.Dropped > 0) {
      parts.push(answer.Dropped + " older no longer kept");
    }
    if (answer.Refused > 0) {
      parts.push(answer.Refused + " not kept (capture memory full)");
    }
    return parts.join("; ");
  }

  // Why the reading of a direction stopped, as lines.
  function stoppedTexts(answer) {
    var out = [];
    if (answer.ToServiceStopped) {
      out.push("Messages to the service are no longer read: " + answer.ToServiceStopped);
    }
    if (answer.FromServiceStopped) {
      out.push("Messages from the service are no longer read: " + answer.FromServiceStopped);
    }
    return out;
  }

  // Adds an answer's messages to those shown: only numbers not shown yet, at most `max` kept,
  // the oldest let go first. Returns the number to ask from next.
  function merge(shown, answer, max) {
    var last = shown.length ? shown[shown.length - 1].seq : -1;
    for (var i = 0; i < answer.Messages.length; i++) {
      if (answer.Messages[i].Seq > last) {
        shown.push(describe(answer.Messages[i]));
      }
    }
    if (shown.length > max) {
      shown.splice(0, shown.length - max);
    }
    return answer.Next;
  }

  var api = {
    describe: describe,
    boundText: boundText,
    stoppedTexts: stoppedTexts,
    merge: merge
  };

  if (typeof module !== "undefined" && module.exports) {
    module.exports = api;
  }
  root.KelvoWs = api;

  if (!root.angular) {
    return;
  }

  var TEMPLATE =
      '<div class="ws-messages" ng-show="ws">' +
      '<h4>Messages</h4>' +
      '<p class="ws-bound muted">{{ws.bound}}</p>' +
      '<p class="ws-gone muted" ng-show="ws.gone">These messages are no longer kept.</p>' +
      '<p class="ws-stopped text-warning" ng-repeat="s in ws.stopped">{{s}}</p>' +
      '<table class="table table-condensed ws-list" ng-show="ws.messages.length">' +
      '<tr ng-repeat="m in ws.messages track by m.seq" ng-class="m.toService ? \'ws-out\' : \'ws-in\'">' +
      '<td class="ws-dir" title="{{m.direction}}">{{m.arrow}}</td>' +
      '<td class="ws-time">{{m.time}}</td>' +
      '<td class="ws-opcode">{{m.opcode}}</td>' +
      '<td class="ws-size" title="{{m.compressed ? \'compressed on the wire\' : \'\'}}">{{m.size}}</td>' +
      '<td class="ws-data" ng-class="{\'ws-hex\': m.binary}">{{m.preview}}</td>' +
      '</tr></table>' +
      '</div>';

  root.angular.module("tovik").directive("wsMessages", ["$http", function ($http) {
    return {
      restrict: "A",
      scope: {txn: "=wsMessages"},
      template: TEMPLATE,
      link: function (scope) {
        var row = null;  // {id, next, asking, again, shown, max}

        function ask() {
          if (row.asking) {
            row.again = true;
            return;
          }
          var asked = row;
          asked.asking = true;
          $http.get("/http/in/ws", {params: {id: asked.id, from: asked.next}}).then(function (answer) {
            asked.asking = false;
            if (asked !== row) {
              return;
            }
            var data = answer.data;
            asked.next = merge(scope.ws.messages, data, data.MaxMessages || 500);
            scope.ws.bound = boundText(data);
            scope.ws.stopped = stoppedTexts(data);
            if (asked.again) {
              asked.again = false;
              ask();
            }
          }, function (answer) {
            asked.asking = false;
            if (asked === row) {
              scope.ws.gone = answer.status === 404;
            }
          });
        }

        scope.$watchGroup([
          function () { return scope.txn && scope.txn.Id; },
          function () { return scope.txn && scope.txn.Status; },
          function () { return scope.txn && scope.txn.WsMessages; }
        ], function () {
          var txn = scope.txn;
          if (!txn || String(txn.Status || "").indexOf("101") !== 0) {
            row = null;
            scope.ws = null;
            return;
          }
          if (!row || row.id !== txn.Id) {
            row = {id: txn.Id, next: 0, asking: false, again: false};
            scope.ws = {messages: [], bound: "", stopped: [], gone: false};
            ask();
            return;
          }
          // A row of the page's payload has no count: what it had is asked for when it opens.
          if (txn.WsMessages !== undefined && txn.WsMessages > row.next) {
            ask();
          }
        });
      }
    };
  }]);
})(typeof window !== "undefined" ? window : globalThis);
