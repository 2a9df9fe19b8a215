/*
 * Visits the variant to name a message or print its field values, using each record's own Fields
 * list.
 */
#include "msg/msg.hpp"

#include <concepts>

namespace kelvo::msg {
namespace {

void appendText(std::string& out, const std::string& value) { out += value; }
// bool also satisfies std::unsigned_integral, but a non-template overload wins on an equal match,
// so flags print as words, not digits.
void appendText(std::string& out, bool value) { out += value ? "true" : "false"; }
template <std::unsigned_integral T>
void appendText(std::string& out, T value) {
  out += std::to_string(value);
}

}  // namespace

std::string_view TypeName(const Message& message) {
  return std::visit([](const auto& record) { return record.kName; }, message);
}

std::string String(const Message& message) {
  return std::visit(
      [](const auto& record) {
        std::string out = "&{";
        // Separators depend on this flag, not on the text so far, so empty values keep their
        // place: an AuthResp with only Version "2" and ClientId "c" gives "&{2  c }".
        bool first = true;
        record.Fields(record, [&](std::string_view, const auto& value) {
          if (!first) out += ' ';
          first = false;
          appendText(out, value);
        });
        out += '}';
        return out;
      },
      message);
}

}  // namespace kelvo::msg
