/*
 * Turns messages into JSON envelopes and back. Packing hands the record held by the variant to the
 * template Pack; unpacking works in two passes, first the envelope with its payload left raw, then
 * that payload into a blank record picked by the type name.
 */
#include "msg/pack.hpp"

#include <utility>

#include "util/format.hpp"

namespace kelvo::msg {
namespace {

// A zeroed record of the registered type `type`, if there is one.
template <std::size_t... I>
std::optional<Message> freshRecord(std::string_view type, std::index_sequence<I...>) {
  std::optional<Message> message;
  static_cast<void>(
      ((type == kMessageTypes[I] && (message.emplace(std::in_place_index<I>), true)) || ...));
  return message;
}

}  // namespace

void BindJson(util::JsonObjectReader& reader, Envelope& envelope) {
  reader.Field("Type", envelope.Type).Field("Payload", envelope.Payload);
}

namespace detail {

std::expected<Envelope, util::Error> decodeEnvelope(std::string_view body) {
  Envelope envelope;
  if (auto error = util::DecodeJson(body, envelope)) return std::unexpected(std::move(*error));
  // The platform decodes a missing payload as an empty JSON text.
  if (!envelope.Payload) return std::unexpected(util::Error("unexpected end of JSON input"));
  return envelope;
}

}  // namespace detail

std::string Pack(const Message& message) {
  return std::visit([](const auto& record) { return Pack(record); }, message);
}

std::expected<Message, util::Error> Unpack(std::string_view body) {
  auto envelope = detail::decodeEnvelope(body);
  if (!envelope) return std::unexpected(std::move(envelope.error()));
  auto message =
      freshRecord(envelope->Type, std::make_index_sequence<std::variant_size_v<Message>>{});
  if (!message) return std::unexpected(util::Errorf("Unsupported message type %s", envelope->Type));
  // Payload needs no check here: decodeEnvelope has already failed if it was absent.
  auto error = std::visit(
      [&](auto& record) { return util::DecodeJsonValue(*envelope->Payload, record); }, *message);
  if (error) return std::unexpected(std::move(*error));
  return std::move(*message);
}

}  // namespace kelvo::msg
