/*
 * The list's filter box, read into a test of list rows. Loaded by the inspector page
 * (window.KelvoFilter) and by node (module.exports) alike.
 */
(function (root) {
  "use strict";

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

  var api = {
    parseFilter: parseFilter
  };
  if (typeof module === "object" && module.exports) {
    module.exports = api;
  } else {
    root.KelvoFilter = api;
  }
})(typeof window !== "undefined" ? window : globalThis);
