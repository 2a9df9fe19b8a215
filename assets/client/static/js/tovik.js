/*
 * The inspector page: the list of captured HTTP transactions, the details of the selected one,
 * live updates over the WebSocket and replays. The server puts the page's data in window.data:
 * {Txns: [...newest first], UiState: {Tunnels: [...]}}.
 */
(function (window, angular, $) {
  "use strict";

  var app = angular.module("tovik", ["ngSanitize"]);

  // Nanoseconds as "12ms", "1.5s": two decimals at most, no trailing zeros.
  function formatDuration(ns) {
    var ms = ns / 1000000;
    if (ms > 1000) {
      return Math.round(ms / 1000 * 100) / 100 + "s";
    }
    return Math.round(ms * 100) / 100 + "ms";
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

  var HIGHLIGHT_CLASS = {
    "text/xml": "xml",
    "application/xml": "xml",
    "text/html": "xml",
    "text/css": "css",
    "application/json": "json",
    "text/javascript": "javascript",
    "application/javascript": "javascript"
  };

  function prepareBody(body, binary) {
    body.isForm = body.ContentType === "application/x-www-form-urlencoded";
    body.exists = body.Length > 0;
    var text = binary ? "" : window.Base64.decode(body.Text).text;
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

  function prepareMessage(msg) {
    var raw = window.Base64.decode(msg.Raw);
    msg.RawBytes = hexRepr(raw.bytes);
    msg.RawText = msg.Binary ? "" : raw.text;
    prepareBody(msg.Body, msg.Binary);
  }

  function prepare(txn) {
    if (txn.prepared) {
      return;
    }
    prepareMessage(txn.Req);
    prepareMessage(txn.Resp);
    txn.prepared = true;
  }

  function convert(txn) {
    txn.DurationText = formatDuration(txn.Duration);
    return txn;
  }

  app.factory("txnSvc", function () {
    var data = window.data || {Txns: [], UiState: {Tunnels: []}};
    var txns = (data.Txns || []).map(convert);
    var active = null;
    var svc = {
      all: function () {
        return txns;
      },
      tunnels: function () {
        return (data.UiState && data.UiState.Tunnels) || [];
      },
      active: function () {
        return active;
      },
      setActive: function (txn) {
        prepare(txn);
        active = txn;
      },
      isActive: function (txn) {
        return active === txn;
      },
      add: function (txn) {
        txns.unshift(convert(txn));
        if (!active) {
          svc.setActive(txn);
        }
      }
    };
    if (txns.length > 0) {
      svc.setActive(txns[0]);
    }
    return svc;
  });

  app.run(["$rootScope", "txnSvc", function ($rootScope, txnSvc) {
    if (!window.WebSocket) {
      return;
    }
    var ws = new window.WebSocket("ws://" + window.location.host + "/_ws");
    ws.onopen = function () {
      console.log("connected websocket for real-time updates");
    };
    ws.onerror = function (e) {
      console.log("Web socket error:", e);
    };
    ws.onclose = function (e) {
      console.log("Web socket closed:", e);
    };
    ws.onmessage = function (message) {
      $rootScope.$apply(function () {
        txnSvc.add(JSON.parse(message.data));
      });
    };
  }]);

  app.controller("HttpTxns", ["$scope", "txnSvc", function ($scope, txnSvc) {
    $scope.txns = txnSvc.all();
    $scope.tunnels = txnSvc.tunnels();
  }]);

  app.controller("TxnNavItem", ["$scope", "txnSvc", function ($scope, txnSvc) {
    $scope.isActive = function () {
      return txnSvc.isActive($scope.txn);
    };
    $scope.makeActive = function () {
      txnSvc.setActive($scope.txn);
    };
  }]);

  app.controller("HttpTxn", ["$scope", "txnSvc", function ($scope, txnSvc) {
    $scope.$watch(function () {
      return txnSvc.active();
    }, function (txn) {
      $scope.txn = txn;
      if (!txn) {
        return;
      }
      $scope.startIso = new Date(txn.Start * 1000).toISOString();
      var addr = (txn.ConnCtx && txn.ConnCtx.ClientAddr) || "";
      $scope.ip = addr.split(":")[0];
    });
  }]);

  app.controller("HttpRequest", ["$scope", "$http", "txnSvc", function ($scope, $http, txnSvc) {
    $scope.$watch(function () {
      return txnSvc.active();
    }, function (txn) {
      $scope.Req = txn ? txn.Req : null;
    });
    $scope.replay = function () {
      var txn = txnSvc.active();
      if (!txn) {
        return;
      }
      $http({
        method: "POST",
        url: "/http/in/replay",
        data: "txnid=" + encodeURIComponent(txn.Id),
        headers: {"Content-Type": "application/x-www-form-urlencoded"}
      });
    };
  }]);

  var STATUS_CLASS = {"2": "text-info", "3": "muted", "4": "text-warning", "5": "text-error"};

  app.controller("HttpResponse", ["$scope", "txnSvc", function ($scope, txnSvc) {
    $scope.$watch(function () {
      return txnSvc.active();
    }, function (txn) {
      $scope.Resp = txn ? txn.Resp : null;
      var status = ($scope.Resp && $scope.Resp.Status) || "";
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
          '<tr ng-repeat="(key, values) in tuples"><th>{{key}}</th>' +
          '<td><div ng-repeat="value in values track by $index">{{value}}</div></td></tr>' +
          '</table></div>',
      link: function (scope) {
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

  // <div body="Req.Body" binary="Req.Binary">: a message body, prepared by prepareBody.
  app.directive("body", ["$timeout", function ($timeout) {
    return {
      restrict: "A",
      scope: {body: "=", binary: "="},
      template: '<div ng-show="body.exists">' +
          '<h6>{{body.Length}} bytes <span class="muted">{{body.RawContentType}}</span></h6>' +
          '<pre class="body-text" ng-show="!body.isForm && !binary"><code ng-bind-html="body.html">' +
          '</code></pre>' +
          '<keyval ng-if="body.isForm" title="Form Params" tuples="body.Form"></keyval>' +
          '<div class="alert" ng-show="body.Error"><strong>{{body.Error}}</strong></div></div>',
      link: function (scope, element) {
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
