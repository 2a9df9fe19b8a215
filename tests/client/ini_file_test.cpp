/*
 * Checks how INI text turns into values: IniFile::Parse takes or rejects a text as a whole, Get
 * looks up one option, and Load starts from a path instead of a string. The helpers parse() and
 * get() flatten results into plain strings, so one table can expect values and errors side by
 * side. References such as %(name)s and ${NAME} are unfolded in Get, against the section asked for
 * and the environment handed in, so a text with a dangling reference still parses.
 */
#include "client/ini_file.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <string>

using kelvo::client::IniFile;

namespace {

// A fixed environment, so that no test depends on the process's own.
IniFile::Getenv fakeEnv(std::map<std::string, std::string> vars) {
  // The lambda owns the map, because the returned function outlives the parameter. A name that is
  // absent gives nullopt, while one set to "" gives an empty string; EnvironmentReferences covers
  // both.
  return [vars = std::move(vars)](const std::string& name) -> std::optional<std::string> {
    const auto it = vars.find(name);
    if (it == vars.end()) return std::nullopt;
    return it->second;
  };
}

// The value of `key` in `section`, or "error: <message>".
std::string get(const IniFile& file, std::string_view section, std::string_view key,
                const IniFile::Getenv& env = fakeEnv({})) {
  const auto value = file.Get(section, key, env);
  return value ? *value : "error: " + value.error().Message();
}

// For texts that must parse. ASSERT_* cannot be used in a function that returns a value, so a
// failure is recorded with ADD_FAILURE and the caller carries on with an empty file.
IniFile parse(std::string_view text) {
  auto file = IniFile::Parse(text);
  if (!file) {
    ADD_FAILURE() << file.error().Message();
    return *IniFile::Parse("");
  }
  return std::move(*file);
}

// `section` is the one asked for and need not occur in `text`. `want` is compared with the output
// of get(), so a row expects a failure by spelling out "error: ...".
struct ValueCase {
  std::string name;
  std::string text;
  std::string section;
  std::string key;
  std::string want;
};

TEST(IniFile, ReadsValues) {
  // A comment marker counts only after a blank: "x #y ;z" is cut at " #y" to "x", while "abc;x"
  // stays whole. Indented lines join the option above with a line feed, each losing its own
  // comment first, so "one", "  two", "\tthree ; c" give "one\ntwo\nthree".
  const ValueCase cases[] = {
      {"equals", "[default]\nauthtoken = abc\n", "default", "authtoken", "abc"},
      {"colon", "[default]\nauthtoken: abc\n", "default", "authtoken", "abc"},
      {"first separator wins", "[s]\na = b: c = d\n", "s", "a", "b: c = d"},
      {"colon before equals", "[s]\na:b=c\n", "s", "a", "b=c"},
      {"no trailing line feed", "[s]\na=1", "s", "a", "1"},
      {"empty value", "[s]\na =\n", "s", "a", ""},
      {"comment after blank", "[s]\na = abc ; remark\n", "s", "a", "abc"},
      {"comment after tab", "[s]\na = abc\t# remark\n", "s", "a", "abc"},
      {"semicolon without blank", "[s]\na = abc;x\n", "s", "a", "abc;x"},
      {"hash without blank", "[s]\na = abc#x\n", "s", "a", "abc#x"},
      {"earliest comment marker", "[s]\na = x #y ;z\n", "s", "a", "x"},
      {"comment lines", "# one\n; two\n[s]\n#three\na = 1\n", "s", "a", "1"},
      {"repeated name replaces", "[s]\na = 1\na = 2\n", "s", "a", "2"},
      {"name and value trimmed", "[s]\nkey \t=\t v \n", "s", "key", "v"},
      {"unicode blanks trimmed", "[s]\n\xC2\xA0key\xE3\x80\x80= v\xC2\xA0\n", "s", "key", "v"},
      {"blank-only line skipped", "[s]\na = 1\n \t\xC2\xA0\n  more\n", "s", "a", "1\nmore"},
      {"before any header", "authtoken = early\n[default]\n", "default", "authtoken", "early"},
      {"empty header is DEFAULT", "[default]\n[ ]\na = 1\n", "default", "a", "1"},
      {"fallback without the section", "a = 1\n", "missing", "a", "1"},
      {"own section first", "a = 1\n[s]\na = 2\n", "s", "a", "2"},
      {"header trimmed", "[  default\t]\na = 1\n", "default", "a", "1"},
      {"header with comment", "[default] ; main\na = 1\n", "default", "a", "1"},
      {"sections case-sensitive", "[DEFAULT]\na = upper\n[default]\na = lower\n", "default", "a",
       "lower"},
      {"DEFAULT header is the fallback", "[DEFAULT]\na = upper\n[default]\n", "default", "a",
       "upper"},
      {"other section not read", "[other]\na = 1\n[default]\n", "default", "a",
       "error: Option not found: a"},
      {"continuation", "[s]\na = one\n  two\n\tthree ; c\nb = 2\n", "s", "a", "one\ntwo\nthree"},
      {"continuation across comments", "[s]\na = one\n# note\n\n  two\n", "s", "a", "one\ntwo"},
      {"continuation of replaced value", "[s]\na = 1\na = 2\n  more\n", "s", "a", "2\nmore"},
      {"continuation of last option", "[s]\na = 1\nb = 2\n  more\n", "s", "a", "1"},
      {"continuation in named DEFAULT", "[DEFAULT]\na = 1\n x\n", "s", "a", "1\nx"},
      {"continuation keeps separators", "[s]\na = 1\n  k = v\n", "s", "a", "1\nk = v"},
      {"CR LF", "[default]\r\nauthtoken = abc\r\nx = 1 ; c\r\n", "default", "authtoken", "abc"},
  };
  for (const auto& c : cases) {
    auto file = IniFile::Parse(c.text);
    // Parse is called directly here so that the failure message can carry the case name. The
    // ASSERT also keeps `*file` from being reached when there is no value.
    ASSERT_TRUE(file) << c.name << ": " << file.error().Message();
    EXPECT_EQ(get(*file, c.section, c.key), c.want) << c.name;
  }
}

TEST(IniFile, CrLfReadsLikeLf) {
  const std::string lf = "top = 0\n[default]\na = 1 ; c\nb: two\n  lines\n[x]\nc=3\n";
  std::string crlf;
  // Both texts come from one string, so they differ in their line ends alone.
  for (const char ch : lf) crlf += ch == '\n' ? std::string("\r\n") : std::string(1, ch);
  const IniFile withLf = parse(lf);
  const IniFile withCrlf = parse(crlf);
  for (const auto& [section, key] :
       {std::pair{"default", "top"}, {"default", "a"}, {"default", "b"}, {"x", "c"}}) {
    EXPECT_EQ(get(withCrlf, section, key), get(withLf, section, key)) << key;
  }
  // The comparison above would also hold if both files gave the same error, so one value is
  // checked outright. Its lines are joined by a bare line feed even in the CR LF text.
  EXPECT_EQ(get(withCrlf, "default", "b"), "two\nlines");
}

TEST(IniFile, UnparsableLineSpoilsTheWholeText) {
  // The second member is the line as the message quotes it: leading blanks are kept, but a
  // trailing comment is gone, so "word ; a = b" is reported as "word" and the "=" in its comment
  // does not make it an option.
  const std::pair<std::string, std::string> cases[] = {
      {"[default]\nauthtoken = abc\njustaword\n", "justaword"},
      {"[s]\n= value\n", "= value"},
      {"[s]\n: value\n", ": value"},
      {"  a = 1\n", "  a = 1"},                 // indented before any section
      {"[s]\n  a = 1\n", "  a = 1"},            // indented before any option of the section
      {"[s]\na = 1\n[t]\n  more\n", "  more"},  // a header ends the option
      {"[s]\na = 1\n[]\n  more\n", "  more"},   // DEFAULT by an empty header is not named
      {"a = 1\n  more\n", "  more"},
      {"[s\n", "[s"},
      {"s]\n", "s]"},
      {"\xEF\xBB\xBF[default]\nauthtoken = abc\n", "\xEF\xBB\xBF[default]"},
      {"[s]\nword ; a = b\n", "word"},
  };
  for (const auto& [text, line] : cases) {
    const auto file = IniFile::Parse(text);
    ASSERT_FALSE(file) << text;
    EXPECT_EQ(file.error().Message(), "could not parse line: " + line);
  }
}

TEST(IniFile, LinesUpToTheLimit) {
  // "a = " takes 4 bytes, so the line is exactly kMaxLine bytes long, its line feed not counted.
  const std::string longest = "a = " + std::string(IniFile::kMaxLine - 4, 'x');
  auto file = IniFile::Parse("[s]\n" + longest + "\n");
  ASSERT_TRUE(file);
  EXPECT_EQ(get(*file, "s", "a").size(), IniFile::kMaxLine - 4);

  // One byte more fails the whole text, whether a valid line follows or the text ends without a
  // line feed.
  EXPECT_FALSE(IniFile::Parse("[s]\n" + longest + "x\nb = 1\n"));
  EXPECT_FALSE(IniFile::Parse("[s]\n" + longest + "x"));
  // Even inside a comment or at the end of a blank line.
  EXPECT_FALSE(IniFile::Parse("# " + std::string(IniFile::kMaxLine, ' ') + "\n"));
}

TEST(IniFile, OptionReferences) {
  // `base` stands before any header, so [s] reaches it by fallback, while [t] has its own. In
  // `nested` the inner %(which)s becomes "base" first, and the resulting %(base)s is then unfolded
  // to "/srv". In `odd` a name with a blank, an empty name and a missing final "s" are not
  // references and stay as text.
  const IniFile file = parse(
      "base = /srv\n"
      "[s]\n"
      "dir = %(base)s/app\n"
      "log = %(dir)s/log and %(dir)s/err\n"
      "name = x-1.y_z\n"
      "inner = %(name)s\n"
      "odd = %(base)s%(missing name)s %()s %(base)x\n"
      "nested = %(%(which)s)s\n"
      "which = base\n"
      "ends = %(sss)s\n"
      "sss = s\n"
      "lost = %(nowhere)s\n"
      "[t]\n"
      "base = /t\n"
      "dir = %(base)s/app\n");
  // The error for `lost` names the option that could not be found, not the one asked for.
  const std::pair<std::string, std::string> cases[] = {
      {"dir", "/srv/app"},
      {"log", "/srv/app/log and /srv/app/err"},
      {"inner", "x-1.y_z"},
      {"odd", "/srv%(missing name)s %()s %(base)x"},
      {"nested", "/srv"},
      {"ends", "s"},
      {"lost", "error: Option not found: nowhere"},
  };
  for (const auto& [key, want] : cases) EXPECT_EQ(get(file, "s", key), want) << key;
  EXPECT_EQ(get(file, "t", "dir"), "/t/app") << "looked up from the asked-for section";
}

// Option references are unfolded before environment ones: ${%(var)s} becomes ${HOME} and then
// "/h". The reverse does not happen, so the %(var)s that comes out of OPT stays as text.
// Environment values are themselves searched for further ${...}, which is how OUTER gives "/h!".
TEST(IniFile, EnvironmentReferences) {
  const IniFile file = parse(
      "[s]\n"
      "home = ${HOME}/x ${HOME}\n"
      "unset = ${NOPE}\n"
      "empty = ${EMPTY}\n"
      "mixed = ${%(var)s}\n"
      "var = HOME\n"
      "chain = ${OUTER}\n"
      "no_options_from_env = ${OPT}\n"
      "literal = $HOME ${} ${A B}\n");
  const auto env =
      fakeEnv({{"HOME", "/h"}, {"EMPTY", ""}, {"OUTER", "${HOME}!"}, {"OPT", "%(var)s"}});
  const std::pair<std::string, std::string> cases[] = {
      {"home", "/h/x /h"},
      {"unset", "error: Option not found: NOPE"},
      {"empty", "error: Option not found: EMPTY"},
      {"mixed", "/h"},
      {"chain", "/h!"},
      {"no_options_from_env", "%(var)s"},
      {"literal", "$HOME ${} ${A B}"},
  };
  for (const auto& [key, want] : cases) EXPECT_EQ(get(file, "s", key, env), want) << key;
}

TEST(IniFile, ProcessEnvironmentByDefault) {
  ::setenv("KELVO_INI_TEST_VAR", "from-process", 1);
  const IniFile file = parse("a = ${KELVO_INI_TEST_VAR}\n");
  // Get has no third argument here, so it reads the real environment. The value is fetched before
  // the variable is unset and asserted after, so a failing ASSERT cannot leave it set for later
  // tests.
  const auto value = file.Get("default", "a");
  ::unsetenv("KELVO_INI_TEST_VAR");
  ASSERT_TRUE(value);
  EXPECT_EQ(*value, "from-process");
}

// Includes the prefix that get() adds. The 200 is written out while the tests below count from
// IniFile::kMaxDepth, so the two must stay equal.
const std::string kCycle =
    "error: Possible cycle while unfolding variables: max depth of 200 reached";

// A chain o0 -> o1 -> ... -> o<n> = end needs n replacement steps to unfold o0.
std::string chain(int n) {
  // chain(2) gives "o0 = %(o1)s", "o1 = %(o2)s" and "o2 = end". There is no header, and the text
  // ends in a line feed so that a caller can append more options.
  std::string text;
  for (int i = 0; i < n; ++i) {
    text += "o" + std::to_string(i) + " = %(o" + std::to_string(i + 1) + ")s\n";
  }
  return text + "o" + std::to_string(n) + " = end\n";
}

TEST(IniFile, ReplacementStepsAreCounted) {
  EXPECT_EQ(get(parse(chain(IniFile::kMaxDepth - 1)), "default", "o0"), "end");
  // No cycle exists here; the step count alone, 200 instead of 199, brings the error.
  EXPECT_EQ(get(parse(chain(IniFile::kMaxDepth)), "default", "o0"), kCycle);

  // Identical references are one step: d1 -> ... -> d199 takes 199 steps however often d1 appears.
  std::string doubled;
  // Links d1 to d199. Step 1 turns both %(d1)s in `twice` into %(d2)s, and step 199 turns both
  // %(d199)s into "x". Counted one by one, the references would need 398 steps and fail.
  for (int i = 1; i < IniFile::kMaxDepth - 1; ++i) {
    doubled += "d" + std::to_string(i) + " = %(d" + std::to_string(i + 1) + ")s\n";
  }
  doubled += "d" + std::to_string(IniFile::kMaxDepth - 1) + " = x\ntwice = %(d1)s+%(d1)s\n";
  EXPECT_EQ(get(parse(doubled), "default", "twice"), "x+x");

  // Each kind has its own budget: 199 option steps, then environment steps.
  const auto env = fakeEnv({{"V", "v"}});
  // %(o0)s takes 1 step and the chain 198 more. With ${V} a shared count would come to 200 and
  // fail.
  EXPECT_EQ(
      get(parse(chain(IniFile::kMaxDepth - 2) + "start = %(o0)s ${V}\n"), "default", "start", env),
      "end v");
}

TEST(IniFile, SelfReferencesEndAsCycles) {
  // `self` never changes its text and `grows` gains one byte a step, so both reach the step limit
  // long before the size limit.
  const IniFile file = parse(
      "[s]\n"
      "self = %(self)s\n"
      "grows = x%(grows)s\n"
      "ping = %(pong)s\n"
      "pong = %(ping)s\n"
      "env = ${LOOP}\n");
  const auto env = fakeEnv({{"LOOP", "<${LOOP}>"}});
  for (const std::string key : {"self", "grows", "ping", "env"}) {
    EXPECT_EQ(get(file, "s", key, env), kCycle) << key;
  }
}

TEST(IniFile, DoublingReferencesStopAtTheSizeLimit) {
  // `boom` starts at 16 bytes and doubles with each step: after 16 steps it holds exactly 1048576,
  // and the 17th goes beyond, far short of 200 steps.
  const IniFile file = parse("[s]\nboom = %(boom)s%(boom)s\nenv = ${TWICE}\n");
  const auto env = fakeEnv({{"TWICE", "${TWICE}${TWICE}"}});
  for (const std::string key : {"boom", "env"}) {
    EXPECT_EQ(get(file, "s", key, env),
              "error: Value of " + key + " grows beyond 1048576 bytes while unfolding variables")
        << key;
  }
}

TEST(IniFile, MissingKey) {
  const IniFile file = parse("[s]\na = 1\n");
  EXPECT_EQ(get(file, "s", "b"), "error: Option not found: b");
  // Section names are matched by case, and the message names the key alone.
  EXPECT_EQ(get(file, "S", "a"), "error: Option not found: a");
}

// Gives each test a fresh directory and removes it afterwards. The process id in its name keeps
// test processes running at the same time apart.
class IniFileOnDisk : public ::testing::Test {
 protected:
  std::filesystem::path dir =
      std::filesystem::temp_directory_path() / ("kelvo-ini-" + std::to_string(::getpid()));
  void SetUp() override { std::filesystem::create_directories(dir); }
  void TearDown() override { std::filesystem::remove_all(dir); }
};

TEST_F(IniFileOnDisk, LoadsAFile) {
  const auto path = (dir / "config.ini").string();
  // The temporary stream is closed at the end of this statement, so the bytes are on file before
  // Load runs. Binary mode keeps the CR LF as written.
  std::ofstream(path, std::ios::binary) << "[default]\r\nauthtoken = abc ; c\r\n";
  const auto file = IniFile::Load(path);
  ASSERT_TRUE(file) << file.error().Message();
  EXPECT_EQ(get(*file, "default", "authtoken"), "abc");
}

TEST_F(IniFileOnDisk, MissingFileAndDirectoryAreErrors) {
  const auto missing = (dir / "absent.ini").string();
  const auto file = IniFile::Load(missing);
  ASSERT_FALSE(file);
  EXPECT_EQ(file.error().Message(), "open " + missing + ": No such file or directory");
  // On Linux a directory can be opened for reading but not read, so a successful open is not
  // enough.
  EXPECT_FALSE(IniFile::Load(dir.string()));
}

TEST_F(IniFileOnDisk, UnparsableFileIsAnError) {
  const auto path = (dir / "config.ini").string();
  std::ofstream(path, std::ios::binary) << "[default]\nauthtoken\n";
  // Load reports the same message as Parse, without the path.
  const auto file = IniFile::Load(path);
  ASSERT_FALSE(file);
  EXPECT_EQ(file.error().Message(), "could not parse line: authtoken");
}

}  // namespace
