/*
 * Pins JSON parsing and the binding of parsed values to C++ records. ParseJson turns text into a
 * value or a syntax error; DecodeJson also fills a record through the BindJson overload of its
 * type, which names each key and the member it fills, and nested records reach their own overloads
 * the same way. The records here serve as targets for that path. Most error texts are compared in
 * full, so a change of wording fails these tests as surely as a change of behaviour.
 */
#include "util/json_reader.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>

using namespace kelvo::util;

namespace {

// A login-shaped document: a record in a record, maps of records and of strings.
struct Tunnel {
  // Shown in error texts, both before the field, as in "Tunnel.data.Tunnels.RemotePort", and in
  // type names such as "map[string]*Tunnel".
  static constexpr std::string_view kName = "Tunnel";
  std::string Hostname;
  std::optional<std::map<std::string, std::string>> Protocols;
  std::uint16_t RemotePort = 0;
};

// Found by the decoder through the record's type. The strings are the exact key names, and each
// call returns the reader so that they chain.
void BindJson(JsonObjectReader& reader, Tunnel& tunnel) {
  reader.Field("Hostname", tunnel.Hostname)
      .Field("Protocols", tunnel.Protocols)
      .Field("RemotePort", tunnel.RemotePort);
}

struct Data {
  static constexpr std::string_view kName = "Data";
  std::string ServerAddr;
  std::uint32_t UserId = 0;
  // Entries are pointers so that a tunnel given as null keeps its key, with a null pointer as its
  // value.
  std::optional<std::map<std::string, std::shared_ptr<Tunnel>>> Tunnels;
};

void BindJson(JsonObjectReader& reader, Data& data) {
  reader.Field("ServerAddr", data.ServerAddr)
      .Field("UserId", data.UserId)
      .Field("Tunnels", data.Tunnels);
}

struct Answer {
  static constexpr std::string_view kName = "Answer";
  bool Success = false;
  std::int64_t ErrorCode = 0;
  std::string Msg;
  Data Payload;
};

void BindJson(JsonObjectReader& reader, Answer& answer) {
  reader.Field("success", answer.Success)
      .Field("errorCode", answer.ErrorCode)
      .Field("msg", answer.Msg)
      .Field("data", answer.Payload);
}

// One field of each integer width, for the range rules.
struct Numbers {
  static constexpr std::string_view kName = "Numbers";
  std::int8_t I8 = 0;
  std::int16_t I16 = 0;
  std::int32_t I32 = 0;
  std::int64_t I64 = 0;
  std::uint8_t U8 = 0;
  std::uint16_t U16 = 0;
  std::uint32_t U32 = 0;
  std::uint64_t U64 = 0;
};

void BindJson(JsonObjectReader& reader, Numbers& n) {
  reader.Field("I8", n.I8).Field("I16", n.I16).Field("I32", n.I32).Field("I64", n.I64);
  reader.Field("U8", n.U8).Field("U16", n.U16).Field("U32", n.U32).Field("U64", n.U64);
}

// Two fields whose names differ only in case.
struct Twins {
  static constexpr std::string_view kName = "Twins";
  std::string Upper;
  std::string Lower;
};

// The order counts: a key that matches neither name exactly goes to the field bound first, here
// "ID".
void BindJson(JsonObjectReader& reader, Twins& twins) {
  reader.Field("ID", twins.Upper).Field("id", twins.Lower);
}

// A value kept undecoded, as the message envelope keeps its payload.
struct Raw {
  static constexpr std::string_view kName = "Raw";
  // Empty when the key is absent, while a null in the text gives a value of kind Null.
  std::optional<JsonValue> Payload;
};

void BindJson(JsonObjectReader& reader, Raw& raw) { reader.Field("Payload", raw.Payload); }

// Lets success be compared as text too, so a failed check prints the error message instead of a
// bare true.
std::string errorOf(const MaybeError& error) { return error ? error->Message() : "<no error>"; }

}  // namespace

// Input that stops early gives one message wherever it stops, while a wrong character is named
// with the place it was found in. "01" is a complete 0 followed by a stray 1, hence "after
// top-level value". The byte 0xff is shown as the character U+00FF, which is why the wanted text
// holds c3 bf.
TEST(JsonReader, SyntaxErrorsReadAsGoWritesThem) {
  struct {
    std::string text;
    const char* want;
  } const cases[] = {
      {"", "unexpected end of JSON input"},
      {" \t\r\n", "unexpected end of JSON input"},
      {R"({"a":)", "unexpected end of JSON input"},
      {R"("abc)", "unexpected end of JSON input"},
      {"nul", "unexpected end of JSON input"},
      {"-", "unexpected end of JSON input"},
      {"x", "invalid character 'x' looking for beginning of value"},
      {"'", R"(invalid character '\'' looking for beginning of value)"},
      {"\xff", "invalid character '\xc3\xbf' looking for beginning of value"},
      {"[1,]", "invalid character ']' looking for beginning of value"},
      {R"({"a" 1})", "invalid character '1' after object key"},
      {R"({"a":1 "b":2})", "invalid character '\"' after object key:value pair"},
      {R"({"a":1,})", "invalid character '}' looking for beginning of object key string"},
      {"{1:2}", "invalid character '1' looking for beginning of object key string"},
      {"[1 2]", "invalid character '2' after array element"},
      {"{} x", "invalid character 'x' after top-level value"},
      {"01", "invalid character '1' after top-level value"},
      {"tx", "invalid character 'x' in literal true (expecting 'r')"},
      {"fals", "unexpected end of JSON input"},
      {"nulL", "invalid character 'L' in literal null (expecting 'l')"},
      {"\"a\x01\"", R"(invalid character '\x01' in string literal)"},
      {"\"a\nb\"", R"(invalid character '\n' in string literal)"},
      {R"("a\q")", "invalid character 'q' in string escape code"},
      {R"("\u12g4")", R"(invalid character 'g' in \u hexadecimal character escape)"},
      {"-x", "invalid character 'x' in numeric literal"},
      {"1.x", "invalid character 'x' after decimal point in numeric literal"},
      {"1e+x", "invalid character 'x' in exponent of numeric literal"},
  };
  for (const auto& c : cases) {
    const auto parsed = ParseJson(c.text);
    ASSERT_FALSE(parsed) << c.text;
    EXPECT_EQ(parsed.error().Message(), c.want) << c.text;
  }
}

TEST(JsonReader, AcceptsValidTexts) {
  for (const char* text : {"0", "-0", "-1.5e+3", "1E-2", "true", "false", "null", R"("")", "[]",
                           "{}", R"( {"a" : [1, {"b": null}] } )", "[[[]]]"}) {
    EXPECT_TRUE(ParseJson(text)) << text;
  }
}

TEST(JsonReader, DeepNestingIsRefused) {
  // The limit is 1000 open containers. Both texts are otherwise well formed, so only the depth can
  // be refused.
  const std::string deepestAllowed = std::string(1000, '[') + std::string(1000, ']');
  EXPECT_TRUE(ParseJson(deepestAllowed));
  const auto tooDeep = ParseJson(std::string(1001, '[') + std::string(1001, ']'));
  ASSERT_FALSE(tooDeep);
  EXPECT_EQ(tooDeep.error().Message(), "invalid character '[' exceeded max depth");
}

// Escapes that form a surrogate pair become one character: d83d and de00 give 0x10000 + 0x3d *
// 0x400 + 0x200 = U+1F600. Half a pair becomes U+FFFD, and what follows it is still decoded by
// itself, so the 'A' after a lone high half survives. Raw bytes that are not UTF-8 are replaced
// one by one.
TEST(JsonReader, StringsAreDecodedWithBadInputReplaced) {
  // Some texts are split into adjacent literals because a hex escape takes every hex digit that
  // follows: "\xffb" would be one escape, not a byte and a letter.
  struct {
    const char* name;
    std::string text;
    std::string want;
  } const cases[] = {
      {"short escapes", R"("\"\\\/\b\f\n\r\t")", "\"\\/\b\f\n\r\t"},
      {"unicode escapes", R"("\u0041\u00e9\u4e2d\u0000")",
       std::string("A\xc3\xa9\xe4\xb8\xad\0", 7)},
      {"surrogate pair", R"("\ud83d\ude00")", "\xf0\x9f\x98\x80"},
      {"lone high surrogate", R"("\ud83dx")", "\xef\xbf\xbdx"},
      {"high surrogate before a non-surrogate escape", R"("\ud83d\u0041")",
       "\xef\xbf\xbd"
       "A"},
      {"lone low surrogate", R"("\ude00")", "\xef\xbf\xbd"},
      {"valid UTF-8 kept", "\"\xe9\x9a\xa7\xe9\x81\x93\"", "\xe9\x9a\xa7\xe9\x81\x93"},
      {"invalid byte replaced",
       "\"a\xff"
       "b\"",
       "a\xef\xbf\xbd"
       "b"},
      {"truncated sequence, each byte replaced", "\"\xe4\xb8\"", "\xef\xbf\xbd\xef\xbf\xbd"},
      {"DEL is plain", "\"\x7f\"", "\x7f"},
  };
  for (const auto& c : cases) {
    const auto parsed = ParseJson(c.text);
    ASSERT_TRUE(parsed) << c.name << ": " << parsed.error().Message();
    EXPECT_EQ(parsed->text, c.want) << c.name;
  }
}

// Keys match without regard to case, and values are applied in text order. With msg "a", MSG "b"
// and msg "c" the result is "c"; moving the repeated msg to its first place would let "b" win.
// "Msgs" shows that a longer key is not taken for the field.
TEST(JsonReader, KeysBindByGoRules) {
  struct {
    const char* name;
    const char* text;
    const char* wantMsg;
  } const cases[] = {
      {"exact", R"({"msg":"a"})", "a"},
      {"other case", R"({"MSG":"a"})", "a"},
      {"last of several keys wins", R"({"msg":"a","Msg":"b"})", "b"},
      {"last wins across a repeated exact key", R"({"msg":"a","MSG":"b","msg":"c"})", "c"},
      {"null leaves the field", R"({"msg":"a","msg":null})", "a"},
      {"unknown keys ignored", R"({"Extra":{"x":[1,2]},"msg":"a","Msgs":"b"})", "a"},
  };
  for (const auto& c : cases) {
    Answer answer;
    EXPECT_EQ(errorOf(DecodeJson(c.text, answer)), "<no error>") << c.name;
    EXPECT_EQ(answer.Msg, c.wantMsg) << c.name;
  }
}

TEST(JsonReader, ExactNameWinsOverAFieldThatMatchesByCase) {
  Twins twins;
  ASSERT_FALSE(DecodeJson(R"({"id":"exact","Id":"folded"})", twins));
  // "id" is the second field's exact name; "Id" matches no name exactly and folds to the first.
  EXPECT_EQ(twins.Lower, "exact");
  EXPECT_EQ(twins.Upper, "folded");
}

TEST(JsonReader, NestedRecordsAndMaps) {
  Answer answer;
  // The keys "serveraddr" and "USERID" check that case is ignored inside nested records too, and
  // the repeated "http" that the later entry of a map replaces the earlier.
  const auto error = DecodeJson(R"({
      "success": true, "errorCode": -7, "msg": "ok",
      "data": {"serveraddr": "tunnel.example:4443", "USERID": 42,
               "Tunnels": {"web": {"Hostname": "a", "Protocols": {"http": "127.0.0.1:80",
                                                                  "http": "127.0.0.1:8080"}},
                           "none": null,
                           "bare": {}}}})",
                                answer);
  ASSERT_EQ(errorOf(error), "<no error>");
  EXPECT_TRUE(answer.Success);
  EXPECT_EQ(answer.ErrorCode, -7);
  EXPECT_EQ(answer.Payload.ServerAddr, "tunnel.example:4443");
  EXPECT_EQ(answer.Payload.UserId, 42u);
  ASSERT_TRUE(answer.Payload.Tunnels);
  const auto& tunnels = *answer.Payload.Tunnels;
  ASSERT_EQ(tunnels.size(), 3u);
  ASSERT_TRUE(tunnels.at("web"));
  EXPECT_EQ(tunnels.at("web")->Hostname, "a");
  EXPECT_EQ(tunnels.at("web")->Protocols,
            (std::map<std::string, std::string>{{"http", "127.0.0.1:8080"}}));
  // Null keeps the key but makes no record, whereas the empty object below makes one with nothing
  // set.
  EXPECT_EQ(tunnels.at("none"), nullptr);
  ASSERT_TRUE(tunnels.at("bare"));
  EXPECT_FALSE(tunnels.at("bare")->Protocols);
}

TEST(JsonReader, NullEmptiesMapsAndLeavesValues) {
  Answer answer;
  answer.Msg = "kept";
  answer.Payload.UserId = 5;
  // Starts with a present, empty map, so that the final check can see null take it away.
  answer.Payload.Tunnels.emplace();
  ASSERT_EQ(errorOf(DecodeJson(R"({"msg":null,"data":{"UserId":null,"Tunnels":null}})", answer)),
            "<no error>");
  EXPECT_EQ(answer.Msg, "kept");
  EXPECT_EQ(answer.Payload.UserId, 5u);
  EXPECT_FALSE(answer.Payload.Tunnels);
}

// The name before the first dot is the record that holds the field, and the rest is the path of
// keys from the top, so UserId reads "Data.data.UserId". Map keys such as "web" are left out of
// the path. A number is quoted only when the field takes numbers but not this one: 70000 for a
// uint16, but plain "number" for a string.
TEST(JsonReader, TypeErrorsNameTheFieldAndFailTheDecode) {
  struct {
    const char* text;
    const char* want;
  } const cases[] = {
      {R"({"msg":1})",
       "json: cannot unmarshal number into Go struct field Answer.msg of type string"},
      {R"({"msg":{}})",
       "json: cannot unmarshal object into Go struct field Answer.msg of type string"},
      {R"({"success":"yes"})",
       "json: cannot unmarshal string into Go struct field Answer.success of type bool"},
      {R"({"errorCode":"7"})",
       "json: cannot unmarshal string into Go struct field Answer.errorCode of type int64"},
      {R"({"data":"x"})",
       "json: cannot unmarshal string into Go struct field Answer.data of type Data"},
      {R"({"data":{"UserId":"x"}})",
       "json: cannot unmarshal string into Go struct field Data.data.UserId of type uint32"},
      {R"({"data":{"UserId":-1}})",
       "json: cannot unmarshal number -1 into Go struct field Data.data.UserId of type uint32"},
      {R"({"data":{"Tunnels":[]}})",
       "json: cannot unmarshal array into Go struct field Data.data.Tunnels of type "
       "map[string]*Tunnel"},
      {R"({"data":{"Tunnels":{"web":{"RemotePort":70000}}}})",
       "json: cannot unmarshal number 70000 into Go struct field Tunnel.data.Tunnels.RemotePort of "
       "type uint16"},
      {R"({"data":{"Tunnels":{"web":{"Protocols":{"http":80}}}}})",
       "json: cannot unmarshal number into Go struct field Tunnel.data.Tunnels.Protocols of type "
       "string"},
      {"[]", "json: cannot unmarshal array into Go value of type Answer"},
      {R"("x")", "json: cannot unmarshal string into Go value of type Answer"},
  };
  for (const auto& c : cases) {
    Answer answer;
    EXPECT_EQ(errorOf(DecodeJson(c.text, answer)), c.want) << c.text;
  }
}

// A wrong type does not stop the binding: later fields are still filled, and of the two errors
// only the first is returned, so a failed decode can leave a partly filled record.
TEST(JsonReader, FirstTypeErrorIsKeptAndTheRestStillBinds) {
  Answer answer;
  const auto error = DecodeJson(R"({"errorCode":"a","success":"b","msg":"still read"})", answer);
  EXPECT_EQ(errorOf(error),
            "json: cannot unmarshal string into Go struct field Answer.errorCode of type int64");
  EXPECT_EQ(answer.Msg, "still read");
}

// The type error comes first in the text, so returning the syntax error requires the text to be
// read to its end before a type error is reported.
TEST(JsonReader, SyntaxErrorWinsOverTypeError) {
  Answer answer;
  EXPECT_EQ(errorOf(DecodeJson(R"({"msg":1,})", answer)),
            "invalid character '}' looking for beginning of object key string");
  EXPECT_EQ(answer.Msg, "");
}

// Each width is tried near its edges. Unsigned fields refuse the minus sign itself, so "-0" fails
// for U64 though it fits I64 as zero. A fraction or exponent is refused even when the value is
// whole, as in 1.0 and 1e2.
TEST(JsonReader, IntegerRanges) {
  struct {
    const char* field;
    const char* literal;
    bool fits;
  } const cases[] = {
      {"I8", "-128", true},
      {"I8", "127", true},
      {"I8", "128", false},
      {"I8", "-129", false},
      {"I16", "-32768", true},
      {"I16", "32768", false},
      {"I32", "2147483647", true},
      {"I32", "2147483648", false},
      {"I64", "-9223372036854775808", true},
      {"I64", "9223372036854775808", false},
      {"I64", "-0", true},
      {"U8", "255", true},
      {"U8", "256", false},
      {"U16", "65535", true},
      {"U16", "65536", false},
      {"U32", "4294967295", true},
      {"U32", "4294967296", false},
      {"U64", "18446744073709551615", true},
      {"U64", "18446744073709551616", false},
      {"U64", "-1", false},
      {"U64", "-0", false},
      {"I32", "1.0", false},
      {"I32", "1.5", false},
      {"I32", "1e2", false},
  };
  for (const auto& c : cases) {
    Numbers numbers;
    const std::string text = std::string(R"({")") + c.field + R"(":)" + c.literal + "}";
    const auto error = DecodeJson(text, numbers);
    if (c.fits) {
      EXPECT_FALSE(error) << text << ": " << errorOf(error);
    } else {
      ASSERT_TRUE(error) << text;
      EXPECT_NE(error->Message().find(std::string("cannot unmarshal number ") + c.literal +
                                      " into Go struct field Numbers." + c.field + " of type "),
                std::string::npos)
          << error->Message();
    }
  }
}

TEST(JsonReader, UndecodedValueKeepsNullAndAbsence) {
  struct {
    const char* text;
    bool present;
    JsonValue::Kind kind;
  } const cases[] = {
      {"{}", false, JsonValue::Kind::Null},
      {R"({"Payload":null})", true, JsonValue::Kind::Null},
      {R"({"payload":{"a":1}})", true, JsonValue::Kind::Object},
  };
  for (const auto& c : cases) {
    Raw raw;
    ASSERT_FALSE(DecodeJson(c.text, raw)) << c.text;
    ASSERT_EQ(raw.Payload.has_value(), c.present) << c.text;
    // Without a payload there is no kind to compare, so the Null in the first row is only a
    // filler.
    if (c.present) {
      EXPECT_EQ(raw.Payload->kind, c.kind) << c.text;
    }
  }
}
