// A byte-exact JSON writer: fields in the order they are written, no whitespace, and strings
// escaped the way the tunnel server and the inspector page expect (<, >, & as \u003c, \u003e,
// \u0026; U+2028/U+2029 escaped; invalid UTF-8 as \ufffd).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace kelvo::util {

class JsonWriter {
 public:
  JsonWriter& BeginObject();
  JsonWriter& EndObject();
  JsonWriter& BeginArray();
  JsonWriter& EndArray();
  // Inside an object: the key of the next value.
  JsonWriter& Key(std::string_view key);
  JsonWriter& String(std::string_view s);
  JsonWriter& Int(std::int64_t v);
  JsonWriter& Uint(std::uint64_t v);
  // Shortest form that reads back the same value; exponent form below 1e-6 and from 1e21 on.
  JsonWriter& Double(double v);
  JsonWriter& Bool(bool b);
  JsonWriter& Null();
  // Already-encoded JSON text, written as it stands (a payload kept undecoded).
  JsonWriter& Raw(std::string_view json);

  const std::string& str() const noexcept { return out_; }
  std::string take() noexcept { return std::move(out_); }

  // Appends `s` as a quoted, escaped JSON string.
  static void AppendString(std::string& out, std::string_view s);

 private:
  void beforeValue();

  std::string out_;
  // One entry per open object or array: whether it already holds an element.
  std::vector<bool> hasElement_;
  bool afterKey_ = false;
};

}  // namespace kelvo::util
