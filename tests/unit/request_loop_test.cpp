// The request loop's own start.
#include "sidecar/request_loop.h"

#include "refused_threads.h"
#include "temp_folder.h"

#include <gtest/gtest.h>

namespace quarvel::sidecar {
namespace {

TEST(RequestLoop, AWriterThatCannotStartEndsTheStartWithItsReason) {
  testing_support::TempFolder user_data("request-loop");
  testing_support::RefusedThreadStarts refusal(0, 1);
  auto outcome = run_ipc_loop(user_data.path());
  ASSERT_FALSE(outcome);
  EXPECT_EQ(outcome.error().kind, LoopError::Kind::StartUp);
  EXPECT_EQ(outcome.error().debug, testing_support::refused_thread_text());
}

}  // namespace
}  // namespace quarvel::sidecar
