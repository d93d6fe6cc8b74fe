// What a quick method gives back: its result, which the dispatcher sends under the request's id,
// or the error the host sees instead.
#pragma once

#include "ipc/message.h"

#include <nlohmann/json_fwd.hpp>

#include <expected>
#include <string>
#include <utility>
#include <variant>

namespace quarvel::handlers {

// A result already written as compact JSON text: the fixed answers a host may ask for by the
// thousand, and results too large to hold as a value tree and then again as text.
struct ResultText {
  ResultText(std::string json_text, std::string head_text = {})
      : json(std::move(json_text)), head(std::move(head_text)) {}

  std::string json;
  // Text that goes before `json`: the head of a large result, known only once its body is
  // gathered, is put in front together with the response's own head, so the body moves once.
  std::string head;

  std::string whole() const { return head + json; }
};

using Result = std::variant<nlohmann::json, ResultText>;
using Reply = std::expected<Result, ipc::ErrorPayload>;

// An error answer with its own code, never retriable and without details.
inline std::unexpected<ipc::ErrorPayload> error_reply(std::string code, std::string message) {
  return std::unexpected(ipc::ErrorPayload{std::move(code), std::move(message), std::nullopt, false});
}

inline std::unexpected<ipc::ErrorPayload> protocol_violation(std::string message) {
  return std::unexpected(ipc::error_protocol_violation(std::move(message)));
}

inline std::unexpected<ipc::ErrorPayload> internal_error(std::string message) {
  return std::unexpected(ipc::error_internal(std::move(message)));
}

}  // namespace quarvel::handlers
