// The envelope that carries every message: {"Type":"<record name>","Payload":{<record>}}.
// Encoding is byte-exact (util::JsonWriter); decoding follows the Go rules of util/json_reader.
#pragma once

#include <concepts>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "msg/msg.hpp"
#include "util/error.hpp"
#include "util/json_reader.hpp"
#include "util/json_writer.hpp"

namespace kelvo::msg {

struct Envelope {
  static constexpr std::string_view kName = "Envelope";
  std::string Type;
  // Kept undecoded until the record is chosen; absent when the envelope has no Payload key.
  std::optional<util::JsonValue> Payload;
};

void BindJson(util::JsonObjectReader& reader, Envelope& envelope);

// Every record binds its wire fields by their keys.
template <Record R>
void BindJson(util::JsonObjectReader& reader, R& record) {
  R::Fields(record, [&reader](std::string_view key, auto& field) { reader.Field(key, field); });
}

namespace detail {

inline void writeValue(util::JsonWriter& writer, const std::string& value) { writer.String(value); }
inline void writeValue(util::JsonWriter& writer, bool value) { writer.Bool(value); }
template <std::unsigned_integral T>
void writeValue(util::JsonWriter& writer, T value) {
  writer.Uint(value);
}

// Decodes the envelope of `body`; an envelope without a payload fails like an empty text.
std::expected<Envelope, util::Error> decodeEnvelope(std::string_view body);

}  // namespace detail

// The envelope's JSON text. Our writer cannot fail (bad UTF-8 is replaced, there are no floats),
// so unlike the platform's encoder this returns no error.
template <Record R>
std::string Pack(const R& record) {
  util::JsonWriter writer;
  writer.BeginObject().Key("Type").String(R::kName).Key("Payload").BeginObject();
  R::Fields(record, [&writer](std::string_view key, const auto& field) {
    writer.Key(key);
    detail::writeValue(writer, field);
  });
  writer.EndObject().EndObject();
  return writer.take();
}

std::string Pack(const Message& message);

// Decodes an envelope into a fresh record chosen by its Type; a Type that is not in the registry
// fails with "Unsupported message type <Type>".
std::expected<Message, util::Error> Unpack(std::string_view body);

// Decodes the envelope's payload into `record`, whatever the envelope's Type says. On a decoding
// error the record may be partly filled.
template <Record R>
util::MaybeError UnpackInto(std::string_view body, R& record) {
  auto envelope = detail::decodeEnvelope(body);
  if (!envelope) return std::move(envelope.error());
  return util::DecodeJsonValue(*envelope->Payload, record);
}

}  // namespace kelvo::msg
