// Reading JSON by the Go platform's decoding rules, which the tunnel server and the account
// service write for: a parsed document, and the binding of its objects to records by field name.
//
// Binding, per object: a key selects the field of exactly that name, failing that the first
// field (in declaration order) whose name equals it without regard to ASCII case; when several
// keys select one field the last in the text wins; other keys are ignored; a field without a key
// keeps its value. `null` leaves strings, booleans, integers and records as they are and empties
// a map, an optional or a shared pointer. A value of the wrong JSON kind or out of the field's
// range is a type error: decoding goes on with the other keys, and the first such error fails
// the decode as a whole (the record is then partly filled).
//
// Error texts, as Go writes them:
//   syntax  "invalid character 'x' looking for beginning of value", "unexpected end of JSON input"
//           (the whole text is checked before anything is bound, so a syntax error wins)
//   type    "json: cannot unmarshal string into Go struct field NewTunnel.IsTls of type bool"
//           "json: cannot unmarshal number -1 into Go struct field Auth.UserId of type uint32"
//           "json: cannot unmarshal array into Go value of type Ping" (the top value itself)
// The struct is the innermost record holding the field, the path the field names from the top
// record down (map keys are not part of it). Type names: string, bool, int8...int64,
// uint8...uint64, map[string]T, *T for a shared pointer, and a record's kName (without a package).
//
// Supported field types: std::string, bool, every integer type, records (see JsonRecord),
// std::map<std::string, T>, std::optional<T>, std::shared_ptr<T>, and JsonValue (kept undecoded).
#pragma once

#include <charconv>
#include <concepts>
#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "util/error.hpp"

namespace kelvo::util {

// One parsed JSON value. Objects keep every member in document order, repeated keys included,
// so that the last of several keys for one field can win.
struct JsonValue {
  enum class Kind : std::uint8_t { Null, Bool, Number, String, Array, Object };
  struct Member;

  Kind kind = Kind::Null;
  bool boolean = false;
  // A string's value (escapes decoded, invalid UTF-8 bytes as U+FFFD), or a number as written.
  std::string text;
  std::vector<JsonValue> items;
  std::vector<Member> members;
};

struct JsonValue::Member {
  std::string key;
  JsonValue value;
};

// Parses one JSON text (surrounding blanks allowed, nothing else after the value). Nesting
// deeper than 1000 arrays or objects is refused with Go's text ("... exceeded max depth"; Go's
// own limit is 10000, see json_reader.cpp).
std::expected<JsonValue, Error> ParseJson(std::string_view text);

// Why a text is not one JSON value, and where: `offset` counts the bytes read up to and
// including the byte at fault, or is the text's length when the text ends too early (0 for an
// empty text).
struct JsonSyntaxError {
  Error error;
  std::size_t offset = 0;
};

// None when `text` is one JSON value (surrounding blanks allowed), as ParseJson accepts it.
std::optional<JsonSyntaxError> CheckJson(std::string_view text);

class JsonObjectReader;

// A record names itself and lists its fields:
//   struct AuthData {
//     static constexpr std::string_view kName = "AuthData";
//     std::string ServerAddr; ...
//   };
//   void BindJson(util::JsonObjectReader& reader, AuthData& data) {  // found by ADL
//     reader.Field("ServerAddr", data.ServerAddr).Field(...);
//   }
template <class T>
concept JsonRecord = requires(JsonObjectReader& reader, T& record) {
  { T::kName } -> std::convertible_to<std::string_view>;
  BindJson(reader, record);
};

namespace json_detail {

// The first type error of one decode and where the decoder stands, for the error's text.
class DecodeState {
 public:
  // Records "json: cannot unmarshal <value> into ... of type <type>" unless an error is saved.
  void TypeError(std::string_view value, std::string_view type);

  // The innermost record while its fields are bound; returns the previous one.
  std::string_view EnterRecord(std::string_view name) { return std::exchange(record_, name); }
  void LeaveRecord(std::string_view previous) { record_ = previous; }
  void PushField(std::string_view name) { path_.push_back(name); }
  void PopField() { path_.pop_back(); }

  MaybeError TakeError() { return std::move(error_); }

 private:
  std::string_view record_;
  std::vector<std::string_view> path_;
  MaybeError error_;
};

void bindObject(const JsonValue& object, const JsonObjectReader& reader, DecodeState& state);

// "string", "number", "bool", "array", "object" (the kinds that can be wrong; null never is).
std::string_view kindName(JsonValue::Kind kind);

template <class T>
struct IsOptional : std::false_type {};
template <class T>
struct IsOptional<std::optional<T>> : std::true_type {};

template <class T>
struct IsSharedPtr : std::false_type {};
template <class T>
struct IsSharedPtr<std::shared_ptr<T>> : std::true_type {};

template <class T>
struct IsStringMap : std::false_type {};
template <class T>
struct IsStringMap<std::map<std::string, T>> : std::true_type {};

template <class T>
std::string typeName() {
  if constexpr (std::same_as<T, std::string>) {
    return "string";
  } else if constexpr (std::same_as<T, bool>) {
    return "bool";
  } else if constexpr (std::integral<T>) {
    return (std::is_signed_v<T> ? "int" : "uint") + std::to_string(8 * sizeof(T));
  } else if constexpr (IsOptional<T>::value) {
    return typeName<typename T::value_type>();
  } else if constexpr (IsSharedPtr<T>::value) {
    return "*" + typeName<typename T::element_type>();
  } else if constexpr (IsStringMap<T>::value) {
    return "map[string]" + typeName<typename T::mapped_type>();
  } else if constexpr (std::same_as<T, JsonValue>) {
    return "json.RawMessage";
  } else {
    return std::string(T::kName);
  }
}

template <class T>
void decodeInto(const JsonValue& value, T& target, DecodeState& state);

}  // namespace json_detail

// The field list of one record for one decode; BindJson fills it.
class JsonObjectReader {
 public:
  // Declares the record's next field. `name` must outlive the decode (a literal does).
  template <class T>
  JsonObjectReader& Field(std::string_view name, T& target) {
    fields_.push_back({name, [&target](const JsonValue& value, json_detail::DecodeState& state) {
                         json_detail::decodeInto(value, target, state);
                       }});
    return *this;
  }

 private:
  friend void json_detail::bindObject(const JsonValue&, const JsonObjectReader&,
                                      json_detail::DecodeState&);

  struct Slot {
    std::string_view name;
    std::function<void(const JsonValue&, json_detail::DecodeState&)> decode;
  };
  std::vector<Slot> fields_;
};

namespace json_detail {

template <class T>
void decodeInto(const JsonValue& value, T& target, DecodeState& state) {
  using Kind = JsonValue::Kind;
  if constexpr (std::same_as<T, JsonValue>) {
    target = value;
  } else if constexpr (IsOptional<T>::value) {
    // An undecoded value keeps a null as what it is; anything else becomes absent.
    if (value.kind == Kind::Null && !std::same_as<typename T::value_type, JsonValue>) {
      target.reset();
      return;
    }
    if (!target) target.emplace();
    decodeInto(value, *target, state);
  } else if constexpr (IsSharedPtr<T>::value) {
    if (value.kind == Kind::Null) {
      target.reset();
      return;
    }
    if (!target) target = std::make_shared<typename T::element_type>();
    decodeInto(value, *target, state);
  } else if constexpr (IsStringMap<T>::value) {
    if (value.kind == Kind::Null) {
      target.clear();
    } else if (value.kind != Kind::Object) {
      state.TypeError(kindName(value.kind), typeName<T>());
    } else {
      // Each element is decoded into a fresh value; a repeated key replaces the earlier one.
      for (const auto& member : value.members) {
        typename T::mapped_type element{};
        decodeInto(member.value, element, state);
        target.insert_or_assign(member.key, std::move(element));
      }
    }
  } else if constexpr (std::same_as<T, std::string>) {
    if (value.kind == Kind::String) {
      target = value.text;
    } else if (value.kind != Kind::Null) {
      state.TypeError(kindName(value.kind), "string");
    }
  } else if constexpr (std::same_as<T, bool>) {
    if (value.kind == Kind::Bool) {
      target = value.boolean;
    } else if (value.kind != Kind::Null) {
      state.TypeError(kindName(value.kind), "bool");
    }
  } else if constexpr (std::integral<T>) {
    if (value.kind == Kind::Number) {
      // Only a plain decimal integer in range: "1.0", "1e2", "-0" into unsigned all fail.
      const char* first = value.text.data();
      const char* last = first + value.text.size();
      T parsed{};
      const auto [end, ec] = std::from_chars(first, last, parsed);
      if (ec == std::errc{} && end == last) {
        target = parsed;
      } else {
        state.TypeError("number " + value.text, typeName<T>());
      }
    } else if (value.kind != Kind::Null) {
      state.TypeError(kindName(value.kind), typeName<T>());
    }
  } else {
    static_assert(JsonRecord<T>, "a field must be a supported type or a JsonRecord");
    if (value.kind == Kind::Object) {
      JsonObjectReader reader;
      BindJson(reader, target);
      const auto outer = state.EnterRecord(T::kName);
      bindObject(value, reader, state);
      state.LeaveRecord(outer);
    } else if (value.kind != Kind::Null) {
      state.TypeError(kindName(value.kind), T::kName);
    }
  }
}

}  // namespace json_detail

// Binds an already parsed value into `target`.
template <class T>
MaybeError DecodeJsonValue(const JsonValue& value, T& target) {
  json_detail::DecodeState state;
  json_detail::decodeInto(value, target, state);
  return state.TakeError();
}

// Parses `text` and binds it into `target`.
template <class T>
MaybeError DecodeJson(std::string_view text, T& target) {
  auto value = ParseJson(text);
  if (!value) return std::move(value.error());
  return DecodeJsonValue(*value, target);
}

}  // namespace kelvo::util
