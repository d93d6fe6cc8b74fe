// The messages that cross the host channel, one per line, and their exact JSON forms.
#pragma once

#include <nlohmann/json.hpp>

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

namespace quarvel::ipc {

struct ErrorPayload {
  std::string code;
  std::string message;
  std::optional<nlohmann::json> details;  // absent (never null) when there are none
  bool retriable = false;
};

struct Request {
  std::string id;
  std::string method;
  nlohmann::json payload;  // free value: a key repeated in the text keeps its last value
  std::string api_version;
};

struct ResponseOk {
  std::string id;
  bool ok = true;
  nlohmann::json result;
};

struct ResponseErr {
  std::string id;
  bool ok = false;
  ErrorPayload error;
};

struct Event {
  std::optional<std::string> job_id;
  std::string event;
  nlohmann::json payload;
};

// A message already written as the compact JSON of its line (no line feed): fixed answers, and
// answers too large to hold as a value tree and then again as text.
struct Serialized {
  std::string text;
};

using IpcMessage = std::variant<Request, ResponseOk, ResponseErr, Event, Serialized>;

// Decodes one input line (already trimmed). The error is the message text the host sees after
// "parse error: ", including " at line L column C" where the reader's position applies.
std::expected<IpcMessage, std::string> parse_ipc_message(std::string_view line);

// Appends the compact JSON of the message (no line feed). Fails only when a value inside cannot
// be written (a text that is not UTF-8); the error is the failure's display text.
std::expected<void, std::string> serialize_ipc_message(const IpcMessage& message, std::string& out);
std::expected<void, std::string> serialize_error_payload(const ErrorPayload& error, std::string& out);

ErrorPayload error_unsupported(std::string message);
ErrorPayload error_internal(std::string message);
ErrorPayload error_protocol_violation(std::string message);

IpcMessage response_ok(std::string_view id, nlohmann::json result);

// Appends the start of a success response's text, up to and including `"result":`; the caller
// appends the result's compact JSON and then one `}`.
std::expected<void, std::string> write_ok_response_head(std::string& out, std::string_view id);
// A success response whose result is given as compact JSON text.
IpcMessage response_ok_text(std::string_view id, std::string_view result);

// A JSON string of UTF-8 text as the serialiser writes it; fails on text that is not UTF-8.
std::expected<void, std::string> write_json_string(std::string& out, std::string_view text);
IpcMessage response_err(std::string_view id, ErrorPayload error);

}  // namespace quarvel::ipc
