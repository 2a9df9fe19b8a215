/*
 * What the page does outside itself: a file handed to the browser to save, a text put on the
 * clipboard. Loaded by the inspector page (window.KelvoPage).
 */
(function (root) {
  "use strict";

  function download(name, data, type) {
    var url = root.URL.createObjectURL(new root.Blob([data], {type: type}));
    var a = document.createElement("a");
    a.href = url;
    a.download = name;
    document.body.appendChild(a);
    a.click();
    document.body.removeChild(a);
    root.setTimeout(function () {
      root.URL.revokeObjectURL(url);
    }, 10000);
  }

  function copyText(text) {
    if (root.navigator.clipboard && root.isSecureContext) {
      return root.navigator.clipboard.writeText(text);
    }
    var area = document.createElement("textarea");
    area.value = text;
    document.body.appendChild(area);
    area.select();
    document.execCommand("copy");
    document.body.removeChild(area);
    return Promise.resolve();
  }

  var api = {
    download: download,
    copyText: copyText
  };
  if (typeof module === "object" && module.exports) {
    module.exports = api;
  } else {
    root.KelvoPage = api;
  }
})(typeof window !== "undefined" ? window : globalThis);
