/*
 * Tests the outbound channel and its writer. A sender serialises each message into a line when it
 * is sent, and a message that cannot be serialised is logged and dropped. run_writer drains the
 * queue, joins the lines waiting there into one write, and writes a large line on its own. It
 * returns once every sender is gone and the queue is empty, or when a write fails; after a
 * failure, sends on the channel fail.
 */
#include "sidecar/outbound.h"
#include "log_capture.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace quarvel::sidecar {
namespace {

using namespace std::chrono_literals;

// Records every write the writer makes; can be told to refuse them.
struct RecordingSink {
  std::mutex mutex;
  std::condition_variable written;
  std::vector<std::string> writes;
  bool refuse = false;

  // Returning false when refuse is set is what the writer sees as a failed write.
  ByteSink sink() {
    return [this](std::string_view bytes) {
      std::lock_guard lock(mutex);
      if (refuse) return false;
      writes.emplace_back(bytes);
      // Wakes a test waiting for the first write.
      written.notify_all();
      return true;
    };
  }
  std::string all() {
    std::lock_guard lock(mutex);
    std::string out;
    for (const auto& w : writes) out += w;
    return out;
  }
};

ipc::IpcMessage progress(int i) {
  return ipc::Event{"dl-1", "progress", {{"bytes", i}, {"total", 1000}}};
}

std::string line_of(const ipc::IpcMessage& m) {
  std::string out;
  EXPECT_TRUE(ipc::serialize_ipc_message(m, out));
  return out + "\n";
}

// All 100 lines are queued and the sender is reset before run_writer starts, so the writer finds
// them together, makes one write and then returns.
TEST(OutboundWriter, QueuedMessagesComeOutWholeInOrderInOneWrite) {
  auto [tx, rx] = outbound_channel();
  std::string expected;
  for (int i = 0; i < 100; ++i) {
    ipc::IpcMessage m = i % 3 == 0   ? ipc::response_ok(std::to_string(i), {{"n", i}})
                        : i % 3 == 1 ? ipc::response_ok_text(std::to_string(i), R"({"pongAt":"x"})")
                                     : progress(i);
    expected += line_of(m);
    ASSERT_TRUE(tx.send(std::move(m)));
  }
  tx.reset();
  RecordingSink out;
  run_writer(rx, out.sink());
  EXPECT_EQ(out.all(), expected);
  EXPECT_EQ(out.writes.size(), 1u);
}

TEST(OutboundWriter, LoneMessageIsWrittenWithoutWaitingForMore) {
  auto [tx, rx] = outbound_channel();
  RecordingSink out;
  std::thread writer([&, rx = std::move(rx)]() mutable { run_writer(rx, out.sink()); });
  ASSERT_TRUE(tx.send(progress(1)));
  {
    std::unique_lock lock(out.mutex);
    // The sender is still alive and sends nothing more: the line must go out on its own.
    EXPECT_TRUE(out.written.wait_for(lock, 10s, [&] { return !out.writes.empty(); }));
  }
  EXPECT_EQ(out.all(), line_of(progress(1)));
  tx.reset();
  writer.join();
}

TEST(OutboundWriter, LargeLinesGoOutAsTheyAreBetweenTheSmallOnes) {
  auto [tx, rx] = outbound_channel();
  // 200 KiB, large enough to be written on its own.
  std::string big(200 * 1024, 'x');
  ipc::IpcMessage messages[] = {progress(1), ipc::response_ok("big", big), progress(2), progress(3)};
  std::string expected;
  for (auto& m : messages) {
    expected += line_of(m);
    ASSERT_TRUE(tx.send(m));
  }
  tx.reset();
  RecordingSink out;
  run_writer(rx, out.sink());
  EXPECT_EQ(out.all(), expected);
  ASSERT_EQ(out.writes.size(), 3u);  // the first small line, the large one, the last two
  EXPECT_EQ(out.writes[1], line_of(messages[1]));
}

TEST(OutboundWriter, WriteFailureClosesTheQueueAndLaterSendsFail) {
  auto [tx, rx] = outbound_channel();
  ASSERT_TRUE(tx.send(progress(1)));
  RecordingSink out;
  out.refuse = true;
  std::thread writer([&, rx = std::move(rx)]() mutable { run_writer(rx, out.sink()); });
  writer.join();  // returns on the failed write although a sender is still alive

  EXPECT_FALSE(tx.send(progress(2)));
  EXPECT_FALSE(tx.send(ipc::response_ok_text("7", "{}")));
  EXPECT_FALSE(tx.try_send(progress(3)));
}

TEST(OutboundSender, MessageThatCannotBeSerialisedIsLoggedByTheSenderAndDropped) {
  auto [tx, rx] = outbound_channel();
  // The name holds a byte that cannot be serialised, so the failure is logged through the
  // diagnostic writer that captured_log reads.
  bool sent = tx.send(ipc::Event{std::nullopt, "progress", {{"name", "bad \xff byte"}}});
  std::string logged = test::captured_log();
  EXPECT_TRUE(sent);  // the channel is open: only that message is lost
  EXPECT_NE(logged.find("failed to serialise IPC message"), std::string::npos) << logged;
  ASSERT_TRUE(tx.send(progress(1)));
  tx.reset();
  RecordingSink out;
  run_writer(rx, out.sink());
  EXPECT_EQ(out.all(), line_of(progress(1)));
}

}  // namespace
}  // namespace quarvel::sidecar
