/*
 * The inspector page's controllers: the list (HttpTxns, TxnNavItem), the detail of the opened
 * row (HttpTxn), its request with replays, edits and copy as curl (HttpRequest), and its
 * response (HttpResponse).
 */
(function (window, angular, $) {
  "use strict";

  var app = angular.module("tovik");
  var STATUS_CLASS = window.KelvoRecords.STATUS_CLASS;
  var hostOf = window.KelvoRecords.hostOf;
  var urlOf = window.KelvoRecords.urlOf;
  var headerPairs = window.KelvoRecords.headerPairs;
  var cutNote = window.KelvoRecords.cutNote;
  var base64Bytes = window.KelvoBytes.base64Bytes;
  var bytesBase64 = window.KelvoBytes.bytesBase64;
  var waterfallOf = window.KelvoFormat.waterfallOf;
  var harOf = window.KelvoHar.harOf;
  var compareAnswers = window.KelvoCompare.compareAnswers;
  var BODY_MODES = window.KelvoEdit.BODY_MODES;
  var bodyShown = window.KelvoEdit.bodyShown;
  var bodyBytes = window.KelvoEdit.bodyBytes;
  var editedRequest = window.KelvoEdit.editedRequest;
  var editFormOf = window.KelvoEdit.editFormOf;
  var download = window.KelvoPage.download;
  var copyText = window.KelvoPage.copyText;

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

})(window, window.angular, window.jQuery);
