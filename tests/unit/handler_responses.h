// Requests for handler tests and checks on the responses they get back.
#pragma once

#include "ipc/message.h"

#include <gtest/gtest.h>

#include <string>

namespace quarvel::testing_support {

inline constexpr const char* kRequestId = "req-7";

inline ipc::Request request(std::string method, nlohmann::json payload) {
  return ipc::Request{kRequestId, std::move(method), std::move(payload), "0.1.0"};
}

// A response that a handler gave as text, read back as the host would read it.
inline ipc::IpcMessage decoded(const ipc::IpcMessage& message) {
  const auto* text = std::get_if<ipc::Serialized>(&message);
  if (text == nullptr) return message;
  auto parsed = ipc::parse_ipc_message(text->text);
  if (!parsed) {
    ADD_FAILURE() << "response text does not parse: " << parsed.error() << "\n" << text->text;
    return ipc::Serialized{};
  }
  return std::move(*parsed);
}

// The result of a success response; fails the test for an error response.
inline nlohmann::json ok_result(const ipc::IpcMessage& response) {
  const ipc::IpcMessage message = decoded(response);
  const auto* ok = std::get_if<ipc::ResponseOk>(&message);
  if (ok == nullptr) {
    ADD_FAILURE() << "expected a success response";
    return nullptr;
  }
  EXPECT_EQ(ok->id, kRequestId);
  return ok->result;
}

// The error of an error response, which these handlers never mark retriable or give details.
inline ipc::ErrorPayload err(const ipc::IpcMessage& response) {
  const ipc::IpcMessage message = decoded(response);
  const auto* e = std::get_if<ipc::ResponseErr>(&message);
  if (e == nullptr) {
    ADD_FAILURE() << "expected an error response";
    return {};
  }
  EXPECT_EQ(e->id, kRequestId);
  EXPECT_FALSE(e->error.details.has_value());
  EXPECT_FALSE(e->error.retriable);
  return e->error;
}

}  // namespace quarvel::testing_support
