/*
 * Tests relay_download_events, which drains a bounded channel of download events into a JobChannel
 * that queues newline-ended JSON lines for the host. The relay helper queues all events, closes
 * their sender, runs the relay to the end, then parses each queued line back into an ipc::Event.
 * The tests check event names and payloads, the extra token-expired notice for NET.UNAUTHORIZED,
 * that the job leaves the registry however the relay ends, and that the relay stops once its
 * output is closed.
 */
#include "sidecar/handlers/download_relay.h"

#include <gtest/gtest.h>

#include <memory>
#include <thread>

namespace quarvel::handlers {
namespace {

using namespace net;
using nlohmann::json;

struct Relayed {
  std::vector<ipc::Event> events;
  std::vector<std::string> lines;
  bool registered = false;  // the job's entry was still there after the relay
};

// Sends every event before the relay starts and resets the sender, so the relay sees a closed
// channel after the last event and returns.
Relayed relay(std::vector<DownloadEvent> sent) {
  auto [tx, rx] = bounded_channel<DownloadEvent>(kDownloadEventCapacity);
  auto [out_tx, out_rx] = ipc::outbound_channel(256);
  auto registry = std::make_shared<sidecar::JobRegistry>();
  registry->register_job("dl-9", CancelToken{});
  for (auto& e : sent) EXPECT_TRUE(tx.send(std::move(e)));
  tx.reset();
  {
    // Scoped so the channel, which holds the queue's last sender, is gone before the loop below
    // reads, letting that loop end.
    sidecar::JobChannel channel("dl-9", std::move(out_tx), registry, sidecar::FailureForm::Bare);
    relay_download_events(std::move(rx), channel);
  }
  Relayed out;
  // Queued as the lines the host reads; read back here.
  while (auto line = out_rx.recv()) {
    // Drops the last character, the line ending, so the text can be parsed and compared.
    out.lines.push_back(line->substr(0, line->size() - 1));
    auto message = ipc::parse_ipc_message(out.lines.back());
    EXPECT_TRUE(message.has_value()) << *line;
    if (message) out.events.push_back(std::get<ipc::Event>(*message));
  }
  // A false cancel shows that the relay removed the job's entry.
  out.registered = registry->cancel("dl-9");
  return out;
}

TEST(DownloadRelay, EventsAsTheHostSeesThem) {
  struct Case {
    DownloadEvent event;
    const char* name;
    json payload;
  } cases[] = {
      {DownloadProgress{10, 100, 0.1, 4.5},
       "progress",
       {{"bytesDone", 10}, {"bytesTotal", 100}, {"eta", 4.5}, {"ratio", 0.1}}},
      {DownloadProgress{10, std::nullopt, 0.0, std::nullopt},
       "progress",
       {{"bytesDone", 10}, {"bytesTotal", nullptr}, {"eta", nullptr}, {"ratio", 0.0}}},
      {DownloadCompleted{std::filesystem::path("cache") / "blobs" / "ab", "AB"},
       "completed",
       {{"blobPath", (std::filesystem::path("cache") / "blobs" / "ab").string()}, {"sha256", "AB"}}},
      {DownloadFailed{"NET.HTTP_404", "HTTP 404 for u"},
       "failed",
       {{"error", {{"code", "NET.HTTP_404"}, {"message", "HTTP 404 for u"}}}}},
  };
  for (const auto& c : cases) {
    auto out = relay({c.event});
    ASSERT_EQ(out.events.size(), 1u) << c.name;
    EXPECT_EQ(out.events[0].job_id, "dl-9");
    EXPECT_EQ(out.events[0].event, c.name);
    EXPECT_EQ(out.events[0].payload, c.payload);
    // However the relay ended, the job has left the registry.
    EXPECT_FALSE(out.registered) << c.name;
  }
  // A ratio of 0 is written as a float, as the host expects.
  auto out = relay({DownloadProgress{1, std::nullopt, 0.0, {}}});
  ASSERT_EQ(out.lines.size(), 1u);
  EXPECT_EQ(
      out.lines[0],
      R"({"type":"event","jobId":"dl-9","event":"progress","payload":{"bytesDone":1,"bytesTotal":null,"eta":null,"ratio":0.0}})");
}

TEST(DownloadRelay, UnauthorizedFailureIsAnnouncedFirstWithoutJobId) {
  auto out = relay(
      {DownloadProgress{1, std::nullopt, 0.0, {}}, DownloadFailed{"NET.UNAUTHORIZED", "HTTP 401 for u"}});
  // Three lines: the progress, a notice naming the method with no job id, then the job's own
  // failure.
  ASSERT_EQ(out.events.size(), 3u);
  EXPECT_EQ(out.events[0].event, "progress");
  EXPECT_EQ(out.events[1].event, "auth.tokenExpired");
  EXPECT_EQ(out.events[1].job_id, std::nullopt);
  EXPECT_EQ(out.events[1].payload, (json{{"method", "download.fetch"}}));
  EXPECT_EQ(out.events[2].event, "failed");
  EXPECT_EQ(out.events[2].job_id, "dl-9");
}

TEST(DownloadRelay, OtherFailuresHaveNoNotice) {
  // Only the exact code NET.UNAUTHORIZED brings the notice; near misses and other HTTP codes do
  // not.
  for (const char* code : {"NET.HTTP_403", "NET.UNAUTHORIZED2", "NET.UNAUTHORIZE"}) {
    auto out = relay({DownloadFailed{code, "m"}});
    ASSERT_EQ(out.events.size(), 1u) << code;
    EXPECT_EQ(out.events[0].event, "failed");
  }
}

TEST(DownloadRelay, StopsWhenTheOutputIsClosed) {
  auto [tx, rx] = bounded_channel<DownloadEvent>(kDownloadEventCapacity);
  auto [out_tx, out_rx] = ipc::outbound_channel(256);
  // Closing the receiver before the relay runs means its first write already fails.
  out_rx.close();
  auto registry = std::make_shared<sidecar::JobRegistry>();
  registry->register_job("dl-1", CancelToken{});
  EXPECT_TRUE(tx.send(DownloadProgress{}));
  // Returns although the job still holds its sender, lets go of the channel and of the entry:
  // no answer to a cancel could reach the host any more.
  sidecar::JobChannel channel("dl-1", std::move(out_tx), registry, sidecar::FailureForm::Bare);
  relay_download_events(std::move(rx), channel);
  // A failing try_send shows that the relay dropped the event receiver on its way out.
  EXPECT_FALSE(tx.try_send(DownloadProgress{}));
  EXPECT_FALSE(registry->cancel("dl-1"));
}

}  // namespace
}  // namespace quarvel::handlers
