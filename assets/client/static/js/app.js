/*
 * The inspector page's AngularJS module, defined before the scripts that add to it: the
 * transaction service and live feed (txn_service.js), the controllers (controllers.js), the
 * directives (directives.js, ws_messages.js). The page's logic that touches no page lives in
 * plain modules loaded before this one (format.js, bytes.js, records.js, filter.js,
 * body_view.js, har_export.js, edited_request.js, compare.js).
 */
(function (window, angular, $) {
  "use strict";

  angular.module("tovik", ["ngSanitize"]);

  $.timeago.settings.refreshMillis = 30000;
})(window, window.angular, window.jQuery);
