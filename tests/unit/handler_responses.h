// Payloads for handler tests and checks on the replies they give back.
#pragma once

#include "ipc/payload_decoder.h"
#include "sidecar/handlers/reply.h"

#include <gtest/gtest.h>

#include <string>

namespace quarvel::testing_support {

// The record a decoder made of a payload as the host sends it; fails the test when there is none.
template <class T>
T decoded(ipc::Decoded<T> payload) {
  if (!payload) {
    ADD_FAILURE() << "payload does not decode: " << payload.error();
    return T{};
  }
  return std::move(*payload);
}

// The result of a success reply, read as the host would read it; fails the test for an error.
inline nlohmann::json ok_result(const handlers::Reply& reply) {
  if (!reply) {
    ADD_FAILURE() << "expected a result, got " << reply.error().code << ": " << reply.error().message;
    return nullptr;
  }
  if (const auto* text = std::get_if<handlers::ResultText>(&*reply)) {
    auto parsed = nlohmann::json::parse(text->whole(), nullptr, false);
    EXPECT_FALSE(parsed.is_discarded()) << "result text does not parse: " << text->whole();
    return parsed;
  }
  return std::get<nlohmann::json>(*reply);
}

// The error of an error reply, which these handlers never mark retriable or give details.
inline ipc::ErrorPayload err(const handlers::Reply& reply) {
  if (reply) {
    ADD_FAILURE() << "expected an error reply";
    return {};
  }
  EXPECT_FALSE(reply.error().details.has_value());
  EXPECT_FALSE(reply.error().retriable);
  return reply.error();
}

}  // namespace quarvel::testing_support
