/*
 * A line diff of two texts, for setting a replay's answer beside its original's: the longest
 * common subsequence of their lines, the lines common to both ends left out of the table first.
 * At most `maxLines` lines of each text are compared (the table grows with the product of the
 * two), and the answer says when that cut them. Loaded by the inspector page (window.KelvoDiff)
 * and by node (module.exports) alike.
 *
 *   lineDiff(a, b, maxLines) -> {lines: [{op: "same"|"del"|"add", text, left, right}], cut}
 *
 * `left` and `right` are the line's numbers (from 1) in a and b, null on the side it is not in.
 * Lines end at "\n" or "\r\n"; a final line end starts no further line.
 */
(function (root) {
  "use strict";

  var MAX_LINES = 2000;

  function splitLines(text) {
    if (text === "") {
      return [];
    }
    var lines = text.split(/\r?\n/);
    if (lines[lines.length - 1] === "") {
      lines.pop();
    }
    return lines;
  }

  function lineDiff(a, b, maxLines) {
    var limit = maxLines || MAX_LINES;
    var left = splitLines(a);
    var right = splitLines(b);
    var cut = left.length > limit || right.length > limit;
    left = left.slice(0, limit);
    right = right.slice(0, limit);

    var lines = [];
    function push(op, text, i, j) {
      lines.push({op: op, text: text, left: i === null ? null : i + 1, right: j === null ? null : j + 1});
    }

    var start = 0;
    while (start < left.length && start < right.length && left[start] === right[start]) {
      start++;
    }
    var endLeft = left.length;
    var endRight = right.length;
    while (endLeft > start && endRight > start && left[endLeft - 1] === right[endRight - 1]) {
      endLeft--;
      endRight--;
    }

    // common[i * width + j]: the length of the longest common subsequence of left[start + i..]
    // and right[start + j..] within the middle part, at most `limit`.
    var n = endLeft - start;
    var m = endRight - start;
    var width = m + 1;
    var common = limit < 0x10000 ? new Uint16Array((n + 1) * width) : new Uint32Array((n + 1) * width);
    for (var i = n - 1; i >= 0; i--) {
      for (var j = m - 1; j >= 0; j--) {
        common[i * width + j] = left[start + i] === right[start + j] ?
            common[(i + 1) * width + j + 1] + 1 :
            Math.max(common[(i + 1) * width + j], common[i * width + j + 1]);
      }
    }

    for (var k = 0; k < start; k++) {
      push("same", left[k], k, k);
    }
    var x = 0;
    var y = 0;
    while (x < n || y < m) {
      if (x < n && y < m && left[start + x] === right[start + y]) {
        push("same", left[start + x], start + x, start + y);
        x++;
        y++;
      } else if (y >= m || (x < n && common[(x + 1) * width + y] >= common[x * width + y + 1])) {
        push("del", left[start + x], start + x, null);
        x++;
      } else {
        push("add", right[start + y], null, start + y);
        y++;
      }
    }
    for (var t = 0; endLeft + t < left.length; t++) {
      push("same", left[endLeft + t], endLeft + t, endRight + t);
    }
    return {lines: lines, cut: cut};
  }

  var api = {lineDiff: lineDiff, MAX_LINES: MAX_LINES};
  if (typeof module === "object" && module.exports) {
    module.exports = api;
  } else {
    root.KelvoDiff = api;
  }
})(this);
