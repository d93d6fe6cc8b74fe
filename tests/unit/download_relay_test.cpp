#include "net/download_relay.h"

#include <gtest/gtest.h>

#include <thread>

namespace quarvel::net {
namespace {

using nlohmann::json;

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
    auto event = download_event_to_ipc("dl-3", c.event);
    EXPECT_EQ(event.job_id, "dl-3");
    EXPECT_EQ(event.event, c.name);
    EXPECT_EQ(event.payload, c.payload);
  }
  // A ratio of 0 is written as a float, as the host expects.
  std::string line;
  ASSERT_TRUE(ipc::serialize_ipc_message(
      download_event_to_ipc("dl-1", DownloadProgress{1, std::nullopt, 0.0, {}}), line));
  EXPECT_NE(line.find("\"ratio\":0.0"), std::string::npos) << line;
}

std::vector<ipc::Event> relay(std::vector<DownloadEvent> sent) {
  auto [tx, rx] = bounded_channel<DownloadEvent>(kDownloadEventCapacity);
  auto [out_tx, out_rx] = ipc::outbound_channel(256);
  for (auto& e : sent) EXPECT_TRUE(tx.send(std::move(e)));
  tx.reset();
  forward_download_events("dl-9", std::move(rx), std::move(out_tx));
  std::vector<ipc::Event> out;
  // Queued as the lines the host reads; read back here.
  while (auto line = out_rx.recv()) {
    auto message = ipc::parse_ipc_message(*line);
    EXPECT_TRUE(message.has_value()) << *line;
    if (message) out.push_back(std::get<ipc::Event>(*message));
  }
  return out;
}

TEST(DownloadRelay, UnauthorizedFailureIsAnnouncedFirstWithoutJobId) {
  auto out = relay(
      {DownloadProgress{1, std::nullopt, 0.0, {}}, DownloadFailed{"NET.UNAUTHORIZED", "HTTP 401 for u"}});
  ASSERT_EQ(out.size(), 3u);
  EXPECT_EQ(out[0].event, "progress");
  EXPECT_EQ(out[1].event, "auth.tokenExpired");
  EXPECT_EQ(out[1].job_id, std::nullopt);
  EXPECT_EQ(out[1].payload, (json{{"method", "download.fetch"}}));
  EXPECT_EQ(out[2].event, "failed");
  EXPECT_EQ(out[2].job_id, "dl-9");
}

TEST(DownloadRelay, OtherFailuresHaveNoNotice) {
  for (const char* code : {"NET.HTTP_403", "NET.UNAUTHORIZED2", "NET.UNAUTHORIZE"}) {
    auto out = relay({DownloadFailed{code, "m"}});
    ASSERT_EQ(out.size(), 1u) << code;
    EXPECT_EQ(out[0].event, "failed");
  }
}

TEST(DownloadRelay, StopsWhenTheOutputIsClosed) {
  auto [tx, rx] = bounded_channel<DownloadEvent>(kDownloadEventCapacity);
  auto [out_tx, out_rx] = ipc::outbound_channel(256);
  out_rx.close();
  EXPECT_TRUE(tx.send(DownloadCompleted{"x", "y"}));
  // Returns although the job still holds its sender, and lets go of the channel.
  forward_download_events("dl-1", std::move(rx), std::move(out_tx));
  EXPECT_FALSE(tx.try_send(DownloadProgress{}));
}

}  // namespace
}  // namespace quarvel::net
