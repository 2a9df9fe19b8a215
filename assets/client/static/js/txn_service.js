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

  var app = angular.module("tovik");
  var rowOfRecord = window.KelvoRecords.rowOfRecord;
  var convert = window.KelvoRecords.convert;
  var formatDuration = window.KelvoFormat.formatDuration;
  var prepareMessage = window.KelvoBodies.prepareMessage;
  var parseFilter = window.KelvoFilter.parseFilter;

  // Live transactions the page keeps; the oldest go first.
  var MAX_KEPT = 1000;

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
})(window, window.angular, window.jQuery);
