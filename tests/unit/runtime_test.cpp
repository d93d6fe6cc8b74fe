/*
 * Exercises the runtime support layer: the bounded multi-sender channel's ordering, closing and
 * draining rules, thread starts the system may refuse, running an operation under a time limit,
 * and the panic hook that turns a panic or an escaping exception on any thread into one JSON line
 * and exit code 101. Refusals come from testing_support::RefusedThreadStarts objects, whose effect
 * is confined to their scope. Several tests use short sleeps so a thread reaches its blocking call
 * before the test goes on.
 */
#include "support/runtime.h"
#include "support/os_error.h"
#include "support/panic.h"

#include "refused_threads.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <regex>

#include <atomic>
#include <chrono>
#include <future>
#include <optional>
#include <stdexcept>
#include <thread>
#include <vector>

namespace quarvel {
namespace {

using namespace std::chrono_literals;

// googletest's own regex engine on Windows knows no bracket expressions; std::regex does.
testing::Matcher<const std::string&> MatchesStdRegex(const char* pattern) {
  // The regex is compiled once, when the matcher is built, and regex_search accepts a match
  // anywhere, so only anchors in a pattern force the whole output to match.
  return testing::Truly(
      [re = std::regex(pattern)](const std::string& text) { return std::regex_search(text, re); });
}

TEST(Channel, ReceiverSeesEndOnlyAfterLastSenderAndQueueDrained) {
  // Capacity 4 holds both values, so neither send blocks before the receiver starts reading.
  auto [tx, rx] = bounded_channel<int>(4);
  Sender<int> second = tx;
  EXPECT_TRUE(tx.send(1));
  // Resetting one sender does not end the channel while its copy in second is alive.
  tx.reset();
  EXPECT_TRUE(second.send(2));
  second.reset();
  EXPECT_EQ(rx.recv(), 1);
  EXPECT_EQ(rx.recv(), 2);
  // nullopt, the end, comes only once the queue is empty and no sender remains.
  EXPECT_EQ(rx.recv(), std::nullopt);
}

TEST(Channel, FullQueueMakesSendersWaitInArrivalOrderAndDropsNothing) {
  auto [tx, rx] = bounded_channel<int>(1);
  ASSERT_TRUE(tx.send(0));
  EXPECT_FALSE(tx.try_send(99));  // full: try_send drops, send waits
  std::vector<std::thread> senders;
  for (int i = 1; i <= 3; ++i) {
    // Each thread holds its own copy of the sender, so the channel stays open until those threads
    // finish.
    senders.emplace_back([tx = tx, i] { EXPECT_TRUE(tx.send(i)); });
    std::this_thread::sleep_for(30ms);  // let each one begin to wait before the next
  }
  // With this handle gone, the recv loop below ends only after all three threads have sent and
  // exited.
  tx.reset();
  std::vector<int> got;
  while (auto v = rx.recv()) got.push_back(*v);
  for (auto& t : senders) t.join();
  // 0 was queued first, then the waiting senders in the order they began to wait: 1, 2, 3.
  EXPECT_EQ(got, (std::vector<int>{0, 1, 2, 3}));
}

TEST(Channel, ClosedReceiverRefusesSendsAndWakesWaiters) {
  auto [tx, rx] = bounded_channel<int>(1);
  ASSERT_TRUE(tx.send(1));
  std::atomic<bool> returned{false};
  // The send of 2 blocks because the capacity-1 queue already holds 1.
  std::thread waiter([&, tx = tx] {
    EXPECT_FALSE(tx.send(2));
    returned = true;
  });
  std::this_thread::sleep_for(30ms);
  // Still waiting after 30 ms: a full queue makes send wait rather than fail.
  EXPECT_FALSE(returned);
  // Closing from the receiving side must wake the blocked sender with false.
  rx.close();
  waiter.join();
  EXPECT_TRUE(returned);
  EXPECT_FALSE(tx.send(3));
}

TEST(Channel, RecvAllTakesEverythingQueuedAndMakesRoomForWaitingSenders) {
  auto [tx, rx] = bounded_channel<int>(2);
  ASSERT_TRUE(tx.send(1));
  ASSERT_TRUE(tx.send(2));
  std::thread waiter([tx = tx] { EXPECT_TRUE(tx.send(3)); });  // blocks: the queue is full
  std::vector<int> got;
  // recv_all appends to got rather than replacing it, which the second call below shows by growing
  // it to 1, 2, 3.
  ASSERT_TRUE(rx.recv_all(got));
  EXPECT_EQ(got, (std::vector<int>{1, 2}));
  waiter.join();  // woken by the room recv_all made
  tx.reset();
  ASSERT_TRUE(rx.recv_all(got));
  EXPECT_EQ(got, (std::vector<int>{1, 2, 3}));
  // False once no sender remains and nothing is queued.
  EXPECT_FALSE(rx.recv_all(got));
}

TEST(ThreadStart, ARefusalIsAnErrorWithTheSystemsTextAndRunsNothing) {
  std::atomic<int> ran{0};
  {
    // With (1, 2) one start goes through and the next two are refused, as traced below: allowed,
    // refused, detached refused, again allowed.
    testing_support::RefusedThreadStarts refusal(1, 2);
    auto allowed = start_thread([&] { ++ran; });
    ASSERT_TRUE(allowed);
    allowed->join();
    auto refused = start_thread([&] { ++ran; });
    ASSERT_FALSE(refused);
    // The error is a fixed prefix plus the system's text for the resource_unavailable_try_again
    // code.
    EXPECT_EQ(refused.error(), "cannot start a thread: " + os_error_text(std::make_error_code(
                                                               std::errc::resource_unavailable_try_again)));
    auto detached = spawn_detached([&] { ++ran; });
    ASSERT_FALSE(detached);
    EXPECT_EQ(detached.error(), refused.error());
    // The refusals are spent: the next start goes ahead.
    auto again = start_thread([&] { ++ran; });
    ASSERT_TRUE(again);
    again->join();
  }
  // Only allowed and again ran their work; a refused start runs nothing.
  EXPECT_EQ(ran, 2);
}

// An answer in time comes back; an operation still running when the time is up is left behind,
// told so through its flag; one that throws gives no answer; without a thread nothing runs.
TEST(RunWithLimit, AnswersInTimeOrLeavesTheOperationBehind) {
  // The outer result reports the thread start, the inner optional the answer.
  auto quick = run_with_limit<int>(std::chrono::seconds(10), [](const std::atomic<bool>&) { return 7; });
  ASSERT_TRUE(quick);
  EXPECT_EQ(*quick, std::optional<int>(7));

  std::promise<bool> saw_abandoned;
  std::promise<void> go_on;
  auto went_on = go_on.get_future();
  // went_on is only set after run_with_limit has returned, so the 50 ms limit always runs out
  // first.
  auto left = run_with_limit<int>(std::chrono::milliseconds(50), [&](const std::atomic<bool>& abandoned) {
    went_on.wait();
    saw_abandoned.set_value(abandoned.load());
    return 1;
  });
  ASSERT_TRUE(left);
  EXPECT_EQ(*left, std::nullopt);
  go_on.set_value();
  // By the time the operation reads the flag, it has been set to true.
  EXPECT_TRUE(saw_abandoned.get_future().get());

  auto threw = run_with_limit<int>(std::chrono::seconds(10), [](const std::atomic<bool>&) -> int {
    throw std::runtime_error("no answer");
  });
  ASSERT_TRUE(threw);
  EXPECT_EQ(*threw, std::nullopt);

  std::atomic<bool> ran{false};
  // (0, 1) refuses the very first start, the one run_with_limit needs, so the operation never
  // runs.
  testing_support::RefusedThreadStarts refusal(0, 1);
  auto refused = run_with_limit<int>(std::chrono::seconds(10), [&](const std::atomic<bool>&) {
    ran = true;
    return 1;
  });
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), testing_support::refused_thread_text());
  EXPECT_FALSE(ran);
}

TEST(PanicDeathTest, PanicOnAnyThreadWritesOneLineAndExits101) {
  // EXPECT_EXIT runs the block in a child process; the long sleep keeps the process alive so the
  // detached thread's panic ends it. The quote and line break in the message must appear escaped
  // in the JSON, and the anchored pattern requires exactly one line ending in a line break.
  EXPECT_EXIT(
      {
        install_panic_hook();
        (void)spawn_detached([] { QV_PANIC("bad \"thing\"\nhappened"); });
        std::this_thread::sleep_for(10s);
      },
      testing::ExitedWithCode(101),
      MatchesStdRegex(
          R"(^\{"level":"ERROR","target":"panic_hook","message":"panicked at [^"]*runtime_test\.cpp:[0-9]+:[0-9]+:\\nbad \\"thing\\"\\nhappened","location":"[^"]*runtime_test\.cpp:[0-9]+"\}
$)"));
}

// Unanchored, this pattern only checks the target and the message text after the location.
TEST(PanicDeathTest, ExceptionEscapingAThreadIsAPanic) {
  EXPECT_EXIT(
      {
        install_panic_hook();
        (void)spawn_detached([] { throw std::runtime_error("boom"); });
        std::this_thread::sleep_for(10s);
      },
      testing::ExitedWithCode(101),
      MatchesStdRegex(R"("target":"panic_hook","message":"panicked at .*:\\nboom")"));
}

}  // namespace
}  // namespace quarvel
