// What decides a request's fate before any socket is involved: path cleaning and route matching,
// the WebSocket handshake and its origin check, the Host check, the page template's escaping
// and the query parser.
#include <gtest/gtest.h>

#include "client/assets/assets.hpp"
#include "client/views/web/page_template.hpp"
#include "client/views/web/query.hpp"
#include "client/views/web/router.hpp"
#include "client/views/web/server.hpp"
#include "client/views/web/static_files.hpp"
#include "client/views/web/ws_upgrade.hpp"
#include "kelvo/build_settings.hpp"

namespace kelvo::views::web {
namespace {

// Feeds tables of literal inputs to the functions that judge a request and compares the results
// with exact expected values, error texts included, so rewording a message breaks a test. The
// tests share no state and can run in any order. The upgrade cases start from one acceptable
// request built by a helper and change what each case is about. Two template tests also depend on
// the build: one on the configured web site, the other on the embedded page.
TEST(CleanPath, ResolvesDotsAndSlashesAndKeepsAFinalSlash) {
  const std::pair<std::string, std::string> cases[] = {
      {"/", "/"},
      {"", "/"},
      {"/static/js/tovik.js", "/static/js/tovik.js"},
      {"/static/", "/static/"},
      {"//static///js//", "/static/js/"},
      {"/static/./js/../css/a.css", "/static/css/a.css"},
      {"/static/../../../etc/passwd", "/etc/passwd"},
      {"/..", "/"},
      {"/a/b/..", "/a"},
      {"/a/b/../", "/a/"},
  };
  // Surplus ".." steps stop at the root: in "/static/../../../etc/passwd" the first removes
  // "static" and the others find nothing left, giving "/etc/passwd". The final slash comes from
  // the input's own ending, so "/a/b/.." gives "/a" but "/a/b/../" gives "/a/". Losing that slash
  // would change which route matches.
  for (const auto& [in, out] : cases) EXPECT_EQ(CleanPath(in), out) << in;
}

TEST(Router, TheLongestPatternWinsAndSlashPatternsTakeTheirSubtree) {
  Router router;
  // The label is ignored and the handler is null, because the test reads only a route's pattern
  // and WebSocket flag and never calls it.
  auto named = [](std::string) -> Handler { return nullptr; };
  router.Handle("/", named("root"));
  router.HandleWebSocket("/_ws");
  router.Handle("/static/", named("static"));
  router.Handle("/http/in", named("page"));
  router.Handle("/http/in/replay", named("replay"));
  const std::pair<std::string, std::string> cases[] = {
      {"/", "/"},
      {"/anything", "/"},
      {"/_ws", "/_ws"},
      {"/_ws/more", "/"},
      {"/static/js/tovik.js", "/static/"},
      {"/static/", "/static/"},
      {"/http/in", "/http/in"},
      {"/http/in/", "/"},
      {"/http/in/replay", "/http/in/replay"},
      {"/http/in/replay/x", "/"},
  };
  // "/static/js/tovik.js" fits both "/" and "/static/", and the longer one wins. A pattern without
  // a final slash matches that exact path only, so "/http/in/" falls through to "/".
  for (const auto& [path, pattern] : cases) {
    const auto route = router.Match(path);
    ASSERT_TRUE(route) << path;
    EXPECT_EQ(route->pattern, pattern) << path;
    EXPECT_EQ(route->websocket, pattern == "/_ws") << path;
  }
  // "/static" counts because "/static/" is registered; "/http/in" is registered only as an exact
  // path.
  EXPECT_TRUE(router.IsSubtreeRoot("/static"));
  EXPECT_FALSE(router.IsSubtreeRoot("/http/in"));
  EXPECT_FALSE(Router().Match("/")) << "nothing registered, nothing matches";
}

TEST(StaticFiles, NamesAndTypes) {
  EXPECT_EQ(StaticAssetName("/static/js/tovik.js"), "assets/client/static/js/tovik.js");
  // The final slash is dropped, so the directory itself yields a name with no trailing separator.
  EXPECT_EQ(StaticAssetName("/static/"), "assets/client/static");
  const std::pair<std::string, std::string> types[] = {
      {"a/b.css", "text/css; charset=utf-8"},
      {"a/b.js", "text/javascript; charset=utf-8"},
      {"a/b.png", "image/png"},
      {"a/b.html", "text/html; charset=utf-8"},
      {"a/b.crt", "application/octet-stream"},
      {"a/noext", "application/octet-stream"},
  };
  // The type follows the file extension; an unlisted one such as ".crt", or none at all, falls
  // back to plain bytes.
  for (const auto& [name, type] : types) EXPECT_EQ(ContentTypeFor(name), type) << name;
}

WebRequest handshake(std::vector<std::pair<std::string, std::string>> changes,
                     std::string method = "GET") {
  WebRequest r;
  r.method = std::move(method);
  // "Connection" holds a list on purpose: the upgrade token has to be found among others, not
  // compared with the whole value. The key's 24 Base64 characters with two padding signs make the
  // required 16 bytes.
  r.header = {{"Host", {"127.0.0.1:4040"}},
              {"Connection", {"keep-alive, Upgrade"}},
              {"Upgrade", {"websocket"}},
              {"Sec-Websocket-Version", {"13"}},
              {"Sec-Websocket-Key", {"dGhlIHNhbXBsZSBub25jZQ=="}}};
  // A change replaces the header's whole value list, and an empty value removes the header.
  for (auto& [name, value] : changes) {
    if (value.empty()) {
      r.header.erase(name);
    } else {
      r.header[name] = {value};
    }
  }
  return r;
}

TEST(CheckUpgrade, AcceptsOnlyAHandshakeFromThePagesOwnSite) {
  struct Case {
    const char* name;
    WebRequest request;
    unsigned status;  // 0: accepted
    std::string reason;
  };
  // Origin is compared with Host, port included and letter case ignored, so 8080 against 4040 is
  // refused. A request without Origin passes, but the literal "null" does not. Origin failures
  // give 403, malformed handshakes 400.
  const Case cases[] = {
      {"no origin", handshake({}), 0, ""},
      {"same origin", handshake({{"Origin", "http://127.0.0.1:4040"}}), 0, ""},
      {"same origin, other case", handshake({{"Host", "LocalHost:4040"},
                                             {"Origin", "http://localhost:4040"}}),
       0, ""},
      {"another site", handshake({{"Origin", "http://evil.example"}}), 403,
       "websocket: request origin not allowed"},
      {"same host, other port", handshake({{"Origin", "http://127.0.0.1:8080"}}), 403,
       "websocket: request origin not allowed"},
      {"an opaque origin", handshake({{"Origin", "null"}}), 403,
       "websocket: request origin not allowed"},
      {"no upgrade token", handshake({{"Connection", "keep-alive"}}), 400,
       "websocket: 'upgrade' token not found in 'Connection' header"},
      {"another protocol", handshake({{"Upgrade", "h2c"}}), 400,
       "websocket: 'websocket' token not found in 'Upgrade' header"},
      {"POST", handshake({}, "POST"), 400, "websocket: request method is not GET"},
      {"old version", handshake({{"Sec-Websocket-Version", "8"}}), 400,
       "websocket: unsupported version: 13 not found in 'Sec-Websocket-Version' header"},
      {"short key", handshake({{"Sec-Websocket-Key", "c2hvcnQ="}}), 400,
       "websocket: 'Sec-WebSocket-Key' header is not 16 bytes in Base64"},
  };
  for (const auto& c : cases) {
    const auto refusal = CheckUpgrade(c.request);
    // No refusal is read as status 0 with an empty reason, which lets accepted and refused cases
    // share the same checks.
    EXPECT_EQ(refusal ? refusal->status : 0u, c.status) << c.name;
    EXPECT_EQ(refusal ? refusal->reason.Message() : "", c.reason) << c.name;
  }
}

TEST(AllowedHost, AddressesLocalhostAndTheConfiguredNameOnly) {
  struct Case {
    std::string host, configured;
    bool allowed;
  };
  // An IP address passes whatever name is configured, and the port and letter case don't matter.
  // "localhost" must be the last label: "app.localhost" passes, "localhost.evil.example" does not.
  // A missing Host passes, while an empty configured name admits no extra name.
  const Case cases[] = {
      {"127.0.0.1:4040", "127.0.0.1", true},
      {"192.168.1.5:4040", "0.0.0.0", true},
      {"[::1]:4040", "127.0.0.1", true},
      {"localhost:4040", "127.0.0.1", true},
      {"LOCALHOST", "127.0.0.1", true},
      {"app.localhost:4040", "127.0.0.1", true},
      {"inspector.lan:4040", "inspector.lan", true},
      {"Inspector.LAN", "inspector.lan", true},
      {"", "127.0.0.1", true},
      {"evil.example:4040", "127.0.0.1", false},
      {"localhost.evil.example", "127.0.0.1", false},
      {"inspector.lan:4040", "", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(AllowedHost(c.host, c.configured), c.allowed) << c.host << " / " << c.configured;
  }
}

TEST(PageTemplate, EscapesEachActionForWhereItStands) {
  const auto t = PageTemplate::Parse(
      "page.html",
      "<a href=\"{% siteUrl %}\" title=\"{% . %}\">{% site %}</a>\n<p>{% . %}</p>\n"
      "<script>var d = JSON.parse({% . %});</script>{{angular}}");
  ASSERT_TRUE(t) << t.error().Message();
  const std::string site(settings::kWebSite);
  const std::string url = site.find("://") == std::string::npos ? "http://" + site : site;
  EXPECT_EQ(t->Render("</script>\"'&<\xe2\x80\xa8"),
            "<a href=\"" + url + "\" title=\"&lt;/script&gt;&#34;&#39;&amp;&lt;\xe2\x80\xa8\">" +
                site + "</a>\n<p>&lt;/script&gt;&#34;&#39;&amp;&lt;\xe2\x80\xa8</p>\n"
                       "<script>var d = JSON.parse(\"\\u003c/script\\u003e\\\"'\\u0026\\u003c"
                       "\\u2028\");</script>{{angular}}");
}

TEST(PageTemplate, RefusesWhatItCannotEscapeSafely) {
  const std::pair<std::string, std::string> cases[] = {
      {"a\n{% nope %}", "template: page.html:2: function \"nope\" not defined"},
      {"{% . ", "template: page.html:1: unclosed action"},
      {"{%  %}", "template: page.html:1: missing value for command"},
      {"<!-- {% . %} -->", "template: page.html:1: action inside an HTML comment"},
      {"<style>{% . %}</style>", "template: page.html:1: action inside a style element"},
      {"<a href={% siteUrl %}>", "template: page.html:1: action is not a whole quoted attribute value"},
      {"<a href=\"x{% siteUrl %}\">",
       "template: page.html:1: action is not a whole quoted attribute value"},
  };
  // These fail at parsing, before any data is rendered. The reported line counts newlines before
  // the action, hence 2 for the first case.
  for (const auto& [text, error] : cases) {
    const auto t = PageTemplate::Parse("page.html", text);
    ASSERT_FALSE(t) << text;
    EXPECT_EQ(t.error().Message(), error) << text;
  }
}

TEST(PageTemplate, TheEmbeddedPageParses) {
  // The page is read on every request; a page that stopped parsing would answer 500 to all.
  const auto page = assets::Asset("assets/client/page.html");
  ASSERT_TRUE(page);
  const auto t = PageTemplate::Parse("page.html", *page);
  ASSERT_TRUE(t) << t.error().Message();
  // Finding the quoted "{}" inside this assignment shows that the page's script still receives its
  // data as a string for JSON.parse.
  EXPECT_NE(t->Render("{}").find("window.data = JSON.parse(\"{}\");"), std::string::npos);
}

TEST(ParseQuery, DecodesNamesAndValues) {
  const auto parsed = ParseQuery("a=1&b=x+y%21&a=&c&=v&&d=%e2%82%ac");
  // Repeated names collect their values in order, so "a" holds "1" and then "". A name without "="
  // gets an empty value, "=v" has an empty name, and the gap in "&&" adds nothing.
  EXPECT_EQ(parsed.values, (Values{{"", {"v"}}, {"a", {"1", ""}}, {"b", {"x y!"}}, {"c", {""}},
                                   {"d", {"\xe2\x82\xac"}}}));
  EXPECT_FALSE(parsed.error);
  const std::pair<std::string, std::string> errors[] = {
      {"a=%", "invalid URL escape \"%\""},
      {"a=%4", "invalid URL escape \"%4\""},
      {"%zz=1", "invalid URL escape \"%zz\""},
      {"a=1;b", "invalid semicolon separator in query"},
  };
  // The message quotes the escape from its "%" as far as the text goes, up to three characters.
  // Names are checked as well as values, and a semicolon is an error, not a separator.
  for (const auto& [query, error] : errors) {
    const auto failed = ParseQuery(query);
    ASSERT_TRUE(failed.error) << query;
    EXPECT_EQ(failed.error->Message(), error) << query;
  }
}

}  // namespace
}  // namespace kelvo::views::web
