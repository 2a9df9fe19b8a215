/*
 * The inspector page's directives: tabs, keyval (a table of names and values), body (a
 * message body) and timeago.
 */
(function (window, angular, $) {
  "use strict";

  var app = angular.module("tovik");
  var utf8Text = window.KelvoBytes.utf8Text;
  var fileNameOf = window.KelvoBodies.fileNameOf;
  var download = window.KelvoPage.download;
  var copyText = window.KelvoPage.copyText;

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
})(window, window.angular, window.jQuery);
