/*
 * Checks how URL text is split into a Url, which error text a bad one gives, and what can be read
 * back from the result. The expected values are built by make, withUser and withPassword, which
 * nest, and expectSame compares them with ParseUrl's result field by field. RedactPassword is the
 * exception: it takes the raw text directly, so it is also tested on text that ParseUrl refuses.
 */
#include "util/url.hpp"

#include <gtest/gtest.h>

#include <string>

using kelvo::util::ParseUrl;
using kelvo::util::RedactPassword;
using kelvo::util::Url;

namespace {

struct ParseCase {
  std::string raw;
  Url want;
};

Url make(std::string scheme, std::string host, std::string path = "") {
  Url u;
  u.scheme = std::move(scheme);
  u.host = std::move(host);
  u.path = std::move(path);
  return u;
}

Url withUser(Url u, std::string user) {
  u.user = std::move(user);
  u.hasUser = true;
  return u;
}

Url withPassword(Url u, std::string user, std::string password) {
  u = withUser(std::move(u), std::move(user));
  u.password = std::move(password);
  u.hasPassword = true;
  return u;
}

// Uses EXPECT throughout so that one bad URL shows all its differing fields. A field added to Url
// must be added here too, or a difference in it goes unnoticed.
void expectSame(const Url& got, const Url& want, const std::string& raw) {
  EXPECT_EQ(got.scheme, want.scheme) << raw;
  EXPECT_EQ(got.opaque, want.opaque) << raw;
  EXPECT_EQ(got.user, want.user) << raw;
  EXPECT_EQ(got.password, want.password) << raw;
  EXPECT_EQ(got.hasUser, want.hasUser) << raw;
  EXPECT_EQ(got.hasPassword, want.hasPassword) << raw;
  EXPECT_EQ(got.host, want.host) << raw;
  EXPECT_EQ(got.path, want.path) << raw;
  EXPECT_EQ(got.rawQuery, want.rawQuery) << raw;
  EXPECT_EQ(got.fragment, want.fragment) << raw;
}

// The scheme is lowercased while the host keeps its case. Path, fragment and user information are
// decoded, and the last "@" ends the user information: "a@b:c@h" gives user "a@b", password "c"
// and host "h".
TEST(ParseUrl, Parts) {
  Url query = make("http", "h", "/p");
  // The query is kept undecoded, so "%zz" passes here although it is an error in a path or a
  // fragment.
  query.rawQuery = "a=1&b=%zz?";
  Url fragment = make("http", "h", "/p");
  fragment.fragment = "top #2";
  // Without a slash after the colon, a valid scheme name takes the rest as opaque:
  // "localhost:3128" becomes scheme "localhost" and opaque "3128", with no host.
  Url opaque = make("localhost", "");
  opaque.opaque = "3128";
  Url opaqueQuery = make("mailto", "");
  opaqueQuery.opaque = "a@b";
  opaqueQuery.rawQuery = "x";

  const ParseCase cases[] = {
      {"http://proxy:3128", make("http", "proxy:3128")},
      {"HTTPS://Proxy.Example:443/", make("https", "Proxy.Example:443", "/")},
      {"http://[::1]:3128", make("http", "[::1]:3128")},
      {"http://[fe80::1%25en0]:80", make("http", "[fe80::1%en0]:80")},
      {"http://host:/", make("http", "host:", "/")},
      {"http://%E4%B8%AD.cn", make("http", "中.cn")},
      {"http://user@proxy:3128", withUser(make("http", "proxy:3128"), "user")},
      {"http://u:p@proxy:3128", withPassword(make("http", "proxy:3128"), "u", "p")},
      {"http://u:@proxy", withPassword(make("http", "proxy"), "u", "")},
      {"http://@proxy", withUser(make("http", "proxy"), "")},
      {"http://a%20b:p%40ss%3Aw@h", withPassword(make("http", "h"), "a b", "p@ss:w")},
      {"http://a@b:c@h", withPassword(make("http", "h"), "a@b", "c")},
      {"http://h/a%2Fb%20c", make("http", "h", "/a/b c")},
      {"http://h/p?a=1&b=%zz?", query},
      {"http://h/p#top%20%232", fragment},
      {"localhost:3128", opaque},
      {"mailto:a@b?x", opaqueQuery},
      {"proxy", make("", "", "proxy")},
      {"/just/a/path", make("", "", "/just/a/path")},
      {"//h:1/x", make("", "h:1", "/x")},
      {"///x", make("", "", "///x")},
      {"a.b+c-d://h", make("a.b+c-d", "h")},
      {"", make("", "")},
      {"*", make("", "", "*")},
  };
  for (const auto& c : cases) {
    const auto got = ParseUrl(c.raw);
    // Must be an ASSERT, because the next line dereferences the result.
    ASSERT_TRUE(got) << c.raw << ": " << got.error().Message();
    expectSame(*got, c.want, c.raw);
  }
}

TEST(ParseUrl, ErrorsNameTheUrlAndTheReason) {
  const std::pair<std::string, std::string> cases[] = {
      {"://x", "parse ://x: missing protocol scheme"},
      {":foo", "parse :foo: missing protocol scheme"},
      {"127.0.0.1:3128", "parse 127.0.0.1:3128: first path segment in URL cannot contain colon"},
      {"1http://h", "parse 1http://h: first path segment in URL cannot contain colon"},
      {"_x:y/z", "parse _x:y/z: first path segment in URL cannot contain colon"},
      {"http://h\n", "parse http://h\n: net/url: invalid control character in URL"},
      {"http://h\x7f", "parse http://h\x7f: net/url: invalid control character in URL"},
      {"http://h:abc", "parse http://h:abc: invalid port \":abc\" after host"},
      {"http://[::1]x", "parse http://[::1]x: invalid port \"x\" after host"},
      {"http://[::1]:8a", "parse http://[::1]:8a: invalid port \":8a\" after host"},
      {"http://[::1", "parse http://[::1: missing ']' in host"},
      {"http://h/%zz", "parse http://h/%zz: invalid URL escape \"%zz\""},
      {"http://h/%4", "parse http://h/%4: invalid URL escape \"%4\""},
      {"http://h/x%", "parse http://h/x%: invalid URL escape \"%\""},
      {"http://%41b", "parse http://%41b: invalid URL escape \"%41\""},
      {"http://a b", "parse http://a b: invalid character \" \" in host name"},
      {"http://[fe80::1%25%00]", "parse http://[fe80::1%25%00]: invalid URL escape \"%00\""},
      {"http://u{@h", "parse http://u{@h: net/url: invalid userinfo"},
      {"http://ü@h", "parse http://ü@h: net/url: invalid userinfo"},
      {"http://u:%zz@h", "parse http://u:%zz@h: invalid URL escape \"%zz\""},
      // The host is checked before the user information.
      {"http://u{@h:x", "parse http://u{@h:x: invalid port \":x\" after host"},
      // A fragment's own error names the whole text; any other leaves the fragment out.
      {"http://h/#%zz", "parse http://h/#%zz: invalid URL escape \"%zz\""},
      {"http://h:x#frag", "parse http://h:x: invalid port \":x\" after host"},
  };
  for (const auto& [raw, message] : cases) {
    const auto got = ParseUrl(raw);
    ASSERT_FALSE(got) << raw;
    // The whole message is compared, so the "parse", URL and reason layout is fixed by this table
    // along with the wording.
    EXPECT_EQ(got.error().Message(), message);
  }
}

// The password runs from the first colon of the user information to the last "@", so "u:s@cr@t@"
// becomes "u:xxxxx@". The mask has a fixed length and also replaces an empty password, so it does
// not tell how long the password was. The URL with the unclosed "[" shows that masking does not
// depend on a successful parse.
TEST(ParseUrl, RedactPasswordHidesOnlyThePassword) {
  const std::pair<std::string, std::string> cases[] = {
      {"http://u:secret@h:3128", "http://u:xxxxx@h:3128"},
      {"http://u:s@cr@t@[::1", "http://u:xxxxx@[::1"},
      {"https://u:@h", "https://u:xxxxx@h"},
      {"//u:p@h", "//u:xxxxx@h"},
      {"http://u@h:1", "http://u@h:1"},  // no password
      {"http://h:1/a", "http://h:1/a"},
      {"localhost:3128", "localhost:3128"},
  };
  for (const auto& [raw, redacted] : cases) EXPECT_EQ(RedactPassword(raw), redacted) << raw;
}

// Hostname drops the brackets of an IPv6 address. A bare trailing colon gives an empty port, the
// same as no colon, although the parsed host keeps it.
TEST(ParseUrl, HostnameAndPort) {
  const std::tuple<std::string, std::string, std::string> cases[] = {
      {"http://proxy:3128", "proxy", "3128"},
      {"http://proxy", "proxy", ""},
      {"http://proxy:", "proxy", ""},
      {"http://[::1]:80", "::1", "80"},
      {"http://[::1]", "::1", ""},
      {"http://u:p@h:1/x", "h", "1"},
  };
  for (const auto& [raw, hostname, port] : cases) {
    const auto got = ParseUrl(raw);
    ASSERT_TRUE(got) << raw;
    EXPECT_EQ(got->Hostname(), hostname) << raw;
    EXPECT_EQ(got->Port(), port) << raw;
  }
}

// The result is escaped anew from the decoded parts, so it may differ from the input: a plain "!"
// comes back as "%21". A colon inside the password becomes "%3A", which leaves the first plain
// colon as the separator, and "u:" keeps its colon because an empty password is still present.
TEST(ParseUrl, UserinfoEscapesBackForCredentials) {
  const std::pair<std::string, std::string> cases[] = {
      {"http://user@h", "user"}, {"http://u:p@h", "u:p"},
      {"http://u:@h", "u:"},     {"http://a%20b:p%40s%3A!~$&+,;=@h", "a%20b:p%40s%3A%21~$&+,;="},
      {"http://h", ""},
  };
  for (const auto& [raw, escaped] : cases) {
    const auto got = ParseUrl(raw);
    ASSERT_TRUE(got) << raw;
    EXPECT_EQ(got->EscapedUserinfo(), escaped) << raw;
  }
}

}  // namespace
