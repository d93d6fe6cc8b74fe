// The request loop run whole, in process: request lines in, the lines the host would read out.
#include "sidecar/request_loop.h"

#include "log_capture.h"
#include "refused_threads.h"
#include "support/build_target.h"
#include "temp_folder.h"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

namespace quarvel::sidecar {
namespace {

using nlohmann::json;

// The writer's thread is the first start, so refusing it makes run_ipc_loop fail before answering
// anything. The result is a StartUp error whose debug text is exactly the refusal text.
TEST(RequestLoop, AWriterThatCannotStartEndsTheStartWithItsReason) {
  testing_support::TempFolder user_data("request-loop");
  testing_support::RefusedThreadStarts refusal(0, 1);
  auto outcome = run_ipc_loop(user_data.path(), standard_streams());
  ASSERT_FALSE(outcome);
  EXPECT_EQ(outcome.error().kind, LoopError::Kind::StartUp);
  EXPECT_EQ(outcome.error().debug, testing_support::refused_thread_text());
}

// The host's side of one session: the input is handed over a few bytes at a time, so lines
// straddle reads, and the output is kept whole.
class Host {
 public:
  // The whole session's input is fixed up front. It is handed out later by the reader built in
  // streams().
  explicit Host(std::string input) : input_(std::move(input)) {}

  // Builds the three callbacks run_ipc_loop uses: a reader, a writer that accepts every byte, and
  // a recorder for the deadlines the loop sets on its output waits.
  HostStreams streams() {
    return {[this](char* buffer, std::size_t size) -> std::expected<std::size_t, int> {
              // The read error appears only once all input has been consumed, so every earlier
              // line is still delivered.
              if (read_error_ && offset_ == input_.size()) return std::unexpected(EIO);
              // Hands out at most 7 bytes per call, so most request lines are split across reads.
              // At the end it returns 0, which is the end of input.
              std::size_t n = std::min({size, input_.size() - offset_, kChunk});
              std::memcpy(buffer, input_.data() + offset_, n);
              offset_ += n;
              return n;
            },
            [this](std::string_view bytes) {
              std::lock_guard lock(mutex_);
              output_ += bytes;
              return true;
            },
            [this](std::chrono::steady_clock::time_point deadline) { limits_.push_back(deadline); }};
  }
  // Turns the end of input into an EIO failure instead of a clean end.
  void fail_reading_at_end() { read_error_ = true; }
  // The deadlines the loop set on the output's waits.
  const std::vector<std::chrono::steady_clock::time_point>& limits() const { return limits_; }

  // Splits the output on "\n". The check below also requires the last line to be terminated, so no
  // partial line was left unwritten.
  std::vector<std::string> lines() {
    std::lock_guard lock(mutex_);
    std::vector<std::string> lines;
    std::istringstream in(output_);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    EXPECT_TRUE(output_.empty() || output_.back() == '\n') << output_;
    return lines;
  }

 private:
  // Small enough that a request line of over 60 bytes always spans several reads.
  static constexpr std::size_t kChunk = 7;
  std::string input_;
  std::size_t offset_ = 0;
  bool read_error_ = false;
  std::mutex mutex_;
  std::string output_;
  std::vector<std::chrono::steady_clock::time_point> limits_;
};

// Doubled braces are literal braces. The payload is pasted as raw JSON text, so callers pass
// encoded JSON such as "5" or an object dump.
std::string request_line(std::string_view id, std::string_view method, std::string_view payload) {
  return fmt::format(R"({{"type":"request","id":"{}","method":"{}","payload":{},"apiVersion":"0.1.0"}})", id,
                     method, payload);
}

// The message goes through json::dump so quotes and backslashes in it come out escaped exactly as
// the loop writes them.
std::string error_line(std::string_view id, std::string_view code, std::string_view message) {
  return fmt::format(
      R"({{"type":"response","id":"{}","ok":false,"error":{{"code":"{}","message":{},"retriable":false}}}})",
      id, code, json(message).dump());
}

// result is raw JSON text, inserted unquoted.
std::string ok_line(std::string_view id, std::string_view result) {
  return fmt::format(R"({{"type":"response","id":"{}","ok":true,"result":{}}})", id, result);
}

// The handshake's answer in this build.
std::string handshake_line(std::string_view id) {
  // The capability list is compared as a fixed, ordered string, and the arch, platform and version
  // come from this build's constants. Any change to the order or set of methods changes the
  // expected handshake.
  return fmt::format(
      R"({{"type":"response","id":"{}","ok":true,"result":{{"arch":"{}","capabilities":[)"
      R"("system.handshake","system.ping","system.shutdown","system.cancel","system.copyFile",)"
      R"("system.setSession","system.tailLogs","system.exportLogsZip","disk.list","disk.identify",)"
      R"("disk.mount","disk.unmount","disk.eject","disk.warmPrivileges","disk.prepareSd","disk.validateSd",)"
      R"("disk.copyContent","device.list","device.identify","device.watch","device.flashUf2",)"
      R"("manifest.fetch","manifest.list","download.fetch","cache.gc","cache.clear","catalog.parse",)"
      R"("catalog.write","catalog.validateRom","catalog.inferMapper","catalog.packWire","uf2.parse",)"
      R"("uf2.compose","firmware.validate"],)"
      R"("manifestRootUrl":"https://manifests.quarvel.app","platform":"{}","serverApiVersion":"0.1.0",)"
      R"("sidecarVersion":"{}"}}}})",
      id, kTargetArch, kTargetOs, QUARVEL_VERSION);
}

// One parameterised session. The name becomes the gtest case name, so it must be a valid
// identifier.
struct Transcript {
  std::string name;
  std::vector<std::string> input;  // lines, each sent with "\n"
  std::vector<std::string> expected;
};

class TranscriptTest : public testing::TestWithParam<Transcript> {};

// Each transcript runs in a fresh temporary user-data folder. The host's output must equal the
// expected lines exactly, in order.
TEST_P(TranscriptTest, AnswersLineForLine) {
  const Transcript& t = GetParam();
  testing_support::TempFolder user_data("transcript");
  std::string input;
  // Every input line, including the last, is newline-terminated here. The
  // last-line-without-newline case is tested separately.
  for (const auto& line : t.input) input += line + "\n";
  Host host(std::move(input));
  auto outcome = run_ipc_loop(user_data.path(), host.streams());
  // A failed loop start or end reports the loop's debug text.
  ASSERT_TRUE(outcome) << outcome.error().debug;
  EXPECT_EQ(host.lines(), t.expected);
}

// A payload no record accepts: each method's refusal, in its own words.
constexpr std::string_view kBad = "5";

std::vector<Transcript> transcripts() {
  // The wording each method's payload reader uses for an integer where a record was expected. The
  // record's name follows it.
  const std::string v = "invalid type: integer `5`, expected ";
  // Every refusal in these transcripts is retriable false, as error_line always writes.
  const std::string pv = "SYSTEM.PROTOCOL_VIOLATION";
  std::vector<Transcript> all;
  // Each method answers in request order with its own prefix. Disk and device methods say "invalid
  // payload for X", and the others "invalid X payload" or a shorter name. catalog.resave and
  // catalog.merge are read too, though the handshake does not list them.
  all.push_back(
      Transcript{"every_method_refuses_an_undecodable_payload_in_its_own_words",
                 {
                     request_line("1", "system.handshake", kBad),
                     request_line("2", "system.cancel", kBad),
                     request_line("3", "system.copyFile", kBad),
                     request_line("4", "system.setSession", kBad),
                     request_line("5", "system.tailLogs", kBad),
                     request_line("6", "system.exportLogsZip", kBad),
                     request_line("7", "disk.list", kBad),
                     request_line("8", "disk.identify", kBad),
                     request_line("9", "disk.mount", kBad),
                     request_line("10", "disk.unmount", kBad),
                     request_line("11", "disk.eject", kBad),
                     request_line("12", "disk.warmPrivileges", kBad),
                     request_line("13", "disk.prepareSd", kBad),
                     request_line("14", "disk.validateSd", kBad),
                     request_line("15", "disk.copyContent", kBad),
                     request_line("16", "device.identify", kBad),
                     request_line("17", "device.watch", kBad),
                     request_line("18", "device.flashUf2", kBad),
                     request_line("19", "manifest.fetch", kBad),
                     request_line("20", "manifest.list", kBad),
                     request_line("21", "download.fetch", kBad),
                     request_line("22", "cache.gc", kBad),
                     request_line("23", "catalog.parse", kBad),
                     request_line("24", "catalog.write", kBad),
                     request_line("25", "catalog.resave", kBad),
                     request_line("26", "catalog.merge", kBad),
                     request_line("27", "catalog.validateRom", kBad),
                     request_line("28", "catalog.inferMapper", kBad),
                     request_line("29", "catalog.packWire", kBad),
                     request_line("30", "uf2.parse", kBad),
                     request_line("31", "uf2.compose", kBad),
                     request_line("32", "firmware.validate", kBad),
                 },
                 {
                     error_line("1", pv, "invalid handshake payload: " + v + "struct Payload"),
                     error_line("2", pv, "invalid system.cancel payload: " + v + "struct Payload"),
                     error_line("3", pv, "invalid system.copyFile payload: " + v + "struct Payload"),
                     error_line("4", pv, "invalid system.setSession payload: " + v + "struct SessionState"),
                     error_line("5", pv, "invalid tailLogs payload: " + v + "struct TailLogsPayload"),
                     error_line("6", pv, "invalid exportLogsZip payload: " + v + "struct ExportLogsPayload"),
                     error_line("7", pv, "invalid payload for disk.list: " + v + "struct Payload"),
                     error_line("8", pv, "invalid payload for disk.identify: " + v + "struct Payload"),
                     error_line("9", pv, "invalid payload for disk.mount: " + v + "struct Payload"),
                     error_line("10", pv, "invalid payload for disk.unmount: " + v + "struct Payload"),
                     error_line("11", pv, "invalid payload for disk.eject: " + v + "struct Payload"),
                     error_line("12", pv, "invalid payload for disk.warmPrivileges: " + v + "struct Payload"),
                     error_line("13", pv, "invalid payload for disk.prepareSd: " + v + "struct Payload"),
                     error_line("14", pv, "invalid payload for disk.validateSd: " + v + "struct Payload"),
                     error_line("15", pv, "invalid payload for disk.copyContent: " + v + "struct Payload"),
                     error_line("16", pv, "invalid payload for device.identify: " + v + "struct Payload"),
                     error_line("17", pv, "invalid payload for device.watch: " + v + "struct Payload"),
                     error_line("18", pv, "invalid payload for device.flashUf2: " + v + "struct Payload"),
                     error_line("19", pv, "invalid manifest.fetch payload: " + v + "struct FetchPayload"),
                     error_line("20", pv, "invalid manifest.list payload: " + v + "struct ListPayload"),
                     error_line("21", pv, "invalid download.fetch payload: " + v + "struct Payload"),
                     error_line("22", pv, "invalid cache.gc payload: " + v + "struct Payload"),
                     error_line("23", pv, "invalid catalog.parse payload: " + v + "struct Payload"),
                     error_line("24", pv, "invalid catalog.write payload: " + v + "struct Payload"),
                     error_line("25", pv, "invalid catalog.resave payload: " + v + "struct Payload"),
                     error_line("26", pv, "invalid catalog.merge payload: " + v + "struct Payload"),
                     error_line("27", pv, "invalid catalog.validateRom payload: " + v + "struct Payload"),
                     error_line("28", pv, "invalid catalog.inferMapper payload: " + v + "struct Payload"),
                     error_line("29", pv, "invalid catalog.packWire payload: " + v + "struct Payload"),
                     error_line("30", pv, "invalid uf2.parse payload: " + v + "struct Payload"),
                     error_line("31", pv, "invalid uf2.compose payload: " + v + "struct Payload"),
                     error_line("32", pv, "invalid firmware.validate payload: " + v + "struct Payload"),
                 }});
  // Payloads read in each method's own way, and the answers that follow from them.
  all.push_back(Transcript{
      "payloads_read_each_methods_own_way",
      {
          R"({"type":"request","id":"a2","method":"cache.clear","payload":5,"apiVersion":"0.1.0"})",
          R"({"type":"request","id":"a3","method":"cache.clear","payload":[],"apiVersion":"0.1.0"})",
          R"({"type":"request","id":"a4","method":"cache.clear","payload":{"kind":"nothing"},"apiVersion":"0.1.0"})",
          R"({"type":"request","id":"a5","method":"system.handshake","payload":{},"apiVersion":"0.1.0"})",
          R"({"type":"request","id":"a6","method":"system.handshake","payload":{"clientApiVersion":"1.0"},"apiVersion":"0.1.0"})",
          R"({"type":"request","id":"a7","method":"system.cancel","payload":[],"apiVersion":"0.1.0"})",
          R"({"type":"request","id":"a8","method":"system.cancel","payload":{"jobId":"dl-1"},"apiVersion":"0.1.0"})",
          R"({"type":"request","id":"a9","method":"system.copyFile","payload":["only"],"apiVersion":"0.1.0"})",
          R"({"type":"request","id":"a10","method":"system.setSession","payload":null,"apiVersion":"0.1.0"})",
          R"({"type":"request","id":"a11","method":"system.setSession","payload":{"expiresAt":1.5},"apiVersion":"0.1.0"})",
          R"({"type":"request","id":"a12","method":"system.setSession","payload":{"expiresAt":"soon"},"apiVersion":"0.1.0"})",
          R"({"type":"request","id":"a13","method":"system.setSession","payload":{},"apiVersion":"0.1.0"})",
          R"({"type":"request","id":"a14","method":"disk.mount","payload":null,"apiVersion":"0.1.0"})",
          R"({"type":"request","id":"a16","method":"cache.gc","payload":{},"apiVersion":"0.1.0"})",
          R"({"type":"request","id":"a17","method":"system.tailLogs","payload":null,"apiVersion":"0.1.0"})",
          R"({"type":"request","id":"a18","method":"system.tailLogs","payload":{"limit":-1},"apiVersion":"0.1.0"})",
          R"({"type":"request","id":"a19","method":"system.tailLogs","payload":{"day":"2024-05-01"},"apiVersion":"0.1.0"})",
          R"({"type":"request","id":"a20","method":"system.exportLogsZip","payload":{},"apiVersion":"0.1.0"})",
          R"({"type":"request","id":"a21","method":"manifest.list","payload":{"kind":"nothing"},"apiVersion":"0.1.0"})",
          R"({"type":"request","id":"a22","method":"nope.nothing","payload":null,"apiVersion":"0.1.0"})",
          R"({"type":"request","id":"a23","method":"catalog.resave","payload":{},"apiVersion":"0.1.0"})",
      },
      {
          R"({"type":"response","id":"a2","ok":true,"result":{"removedBytes":0}})",
          R"({"type":"response","id":"a3","ok":true,"result":{"removedBytes":0}})",
          R"({"type":"response","id":"a4","ok":true,"result":{"removedBytes":0}})",
          R"({"type":"response","id":"a5","ok":false,"error":{"code":"SYSTEM.PROTOCOL_VIOLATION","message":"invalid handshake payload: missing field `clientApiVersion`","retriable":false}})",
          R"({"type":"response","id":"a6","ok":false,"error":{"code":"SYSTEM.API_INCOMPATIBLE","message":"client apiVersion 1.0 incompatible with server 0.1.0","retriable":false}})",
          R"({"type":"response","id":"a7","ok":false,"error":{"code":"SYSTEM.PROTOCOL_VIOLATION","message":"invalid system.cancel payload: invalid length 0, expected struct Payload with 1 element","retriable":false}})",
          R"({"type":"response","id":"a8","ok":true,"result":{"cancelled":false}})",
          R"({"type":"response","id":"a9","ok":false,"error":{"code":"SYSTEM.PROTOCOL_VIOLATION","message":"invalid system.copyFile payload: invalid length 1, expected struct Payload with 2 elements","retriable":false}})",
          R"({"type":"response","id":"a10","ok":false,"error":{"code":"SYSTEM.PROTOCOL_VIOLATION","message":"invalid system.setSession payload: invalid type: null, expected struct SessionState","retriable":false}})",
          R"({"type":"response","id":"a11","ok":false,"error":{"code":"SYSTEM.PROTOCOL_VIOLATION","message":"invalid system.setSession payload: invalid type: floating point `1.5`, expected i64","retriable":false}})",
          R"({"type":"response","id":"a12","ok":false,"error":{"code":"SYSTEM.PROTOCOL_VIOLATION","message":"invalid system.setSession payload: invalid type: string \"soon\", expected i64","retriable":false}})",
          R"({"type":"response","id":"a13","ok":true,"result":{}})",
          R"({"type":"response","id":"a14","ok":false,"error":{"code":"SYSTEM.PROTOCOL_VIOLATION","message":"invalid payload for disk.mount: invalid type: null, expected struct Payload","retriable":false}})",
          R"({"type":"response","id":"a16","ok":false,"error":{"code":"SYSTEM.PROTOCOL_VIOLATION","message":"invalid cache.gc payload: missing field `maxBytes`","retriable":false}})",
          R"({"type":"response","id":"a17","ok":false,"error":{"code":"SYSTEM.PROTOCOL_VIOLATION","message":"invalid tailLogs payload: invalid type: null, expected struct TailLogsPayload","retriable":false}})",
          R"({"type":"response","id":"a18","ok":false,"error":{"code":"SYSTEM.PROTOCOL_VIOLATION","message":"invalid tailLogs payload: invalid value: integer `-1`, expected usize","retriable":false}})",
          R"({"type":"response","id":"a19","ok":true,"result":{"cursor":null,"entries":[]}})",
          R"({"type":"response","id":"a20","ok":false,"error":{"code":"SYSTEM.PROTOCOL_VIOLATION","message":"invalid exportLogsZip payload: missing field `days`","retriable":false}})",
          R"({"type":"response","id":"a21","ok":false,"error":{"code":"SYSTEM.PROTOCOL_VIOLATION","message":"invalid manifest.list payload: missing field `channel`","retriable":false}})",
          R"({"type":"response","id":"a22","ok":false,"error":{"code":"SYSTEM.UNSUPPORTED","message":"unknown method: nope.nothing","retriable":false}})",
          R"({"type":"response","id":"a23","ok":false,"error":{"code":"SYSTEM.PROTOCOL_VIOLATION","message":"invalid catalog.resave payload: missing field `sourceCatalogPath`","retriable":false}})",
      }});
  // The handshake names the methods the host may rely on, in this order; lines that are no request
  // are answered without an id; blank lines are skipped; nothing after "system.shutdown" is read.
  all.push_back(Transcript{
      "a_session_from_handshake_to_shutdown",
      {
          R"({"type":"request","id":"b1","method":"manifest.list","payload":{"kind":"nothing","channel":"stable"},"apiVersion":"0.1.0"})",
          R"({"type":"request","id":"b2","method":"system.handshake","payload":{"clientApiVersion":"0.1.0"},"apiVersion":"0.1.0"})",
          R"(not json)",
          R"({"type":"event","event":"progress","payload":{}})",
          R"()",
          R"(   )",
          R"({"type":"request","id":"b3","method":"system.cancel","payload":{"jobId":"x"},"apiVersion":"0.1.0"})",
          R"({"type":"request","id":"b4","method":"system.shutdown","payload":[1,2],"apiVersion":"0.1.0"})",
          R"({"type":"request","id":"b5","method":"system.cancel","payload":{"jobId":"x"},"apiVersion":"0.1.0"})",
      },
      {
          R"({"type":"response","id":"b1","ok":false,"error":{"code":"SYSTEM.PROTOCOL_VIOLATION","message":"unknown manifest kind: nothing","retriable":false}})",
          handshake_line("b2"),
          R"({"type":"response","id":"","ok":false,"error":{"code":"SYSTEM.PROTOCOL_VIOLATION","message":"parse error: expected ident at line 1 column 2","retriable":false}})",
          R"({"type":"response","id":"","ok":false,"error":{"code":"SYSTEM.PROTOCOL_VIOLATION","message":"expected request","retriable":false}})",
          R"({"type":"response","id":"b3","ok":true,"result":{"cancelled":false}})",
          R"({"type":"response","id":"b4","ok":true,"result":{}})",
      }});
#ifndef _WIN32
  // The simulated machine without a description has no disks and no boards; "device.list" reads
  // no payload at all.
  all.push_back(Transcript{
      "a_machine_without_disks_or_boards",
      {
          R"({"type":"request","id":"a1","method":"device.list","payload":5,"apiVersion":"0.1.0"})",
          R"({"type":"request","id":"a15","method":"disk.list","payload":{"removableOnly":true},"apiVersion":"0.1.0"})",
      },
      {
          R"({"type":"response","id":"a1","ok":true,"result":{"devices":[]}})",
          R"({"type":"response","id":"a15","ok":true,"result":{"disks":[]}})",
      }});
#endif
  // Windows builds omit the machine-without-disks transcript and run only the platform-independent
  // ones.
  return all;
}

// Each instance is named by Transcript::name rather than by index, so a failure names the session.
INSTANTIATE_TEST_SUITE_P(Sessions, TranscriptTest, testing::ValuesIn(transcripts()),
                         [](const auto& p) { return p.param.name; });

// A line of megabytes, a line ended by "\r\n" and a last line without its "\n" are all read.
TEST(RequestLoop, HugeLinesAndLineEnds) {
  // A 3 MiB JSON string payload makes one line of over 3 MiB. At 7 bytes per read it tests long
  // line accumulation. The unknown method still gets its UNSUPPORTED answer with the id.
  testing_support::TempFolder user_data("loop-lines");
  std::string huge = request_line("h1", "no.such", json(std::string(3 << 20, 'x')).dump());
  // "\r\n" ends the huge line, and the second request has no trailing newline but is still
  // answered.
  Host host(huge + "\r\n" + request_line("h2", "system.cancel", R"({"jobId":"j"})"));
  // Input that simply ends is a successful run.
  ASSERT_TRUE(run_ipc_loop(user_data.path(), host.streams()));
  EXPECT_EQ(host.lines(),
            (std::vector<std::string>{error_line("h1", "SYSTEM.UNSUPPORTED", "unknown method: no.such"),
                                      ok_line("h2", R"({"cancelled":false})")}));
  // Once the writer has ended, the last record's copy waits 2 s at most.
  ASSERT_EQ(host.limits().size(), 1u);
  // Only one output deadline is set, no later than 2 s after the loop returned.
  EXPECT_LE(host.limits()[0], std::chrono::steady_clock::now() + std::chrono::seconds(2));
}

// Input that is not UTF-8, or that cannot be read, ends the loop with an error after the answers
// to the lines before it, and from then on the output's waits end with the writer's 2 s.
TEST(RequestLoop, UnreadableInputEndsTheLoopAfterEarlierAnswers) {
  // Both cases answer the valid first line. They then stop with an Input error at the bad input
  // and set one output deadline about 2 s after the failure.
  testing_support::TempFolder user_data("loop-input");
  const std::string first = request_line("1", "system.cancel", R"({"jobId":"j"})");
  const std::string answer = ok_line("1", R"({"cancelled":false})");
  // The deadline lies more than 1.9 s after the loop started, and no more than 2 s after it ended.
  auto expect_one_limit_within_2s = [](const Host& host, std::chrono::steady_clock::time_point before) {
    ASSERT_EQ(host.limits().size(), 1u);
    EXPECT_GT(host.limits()[0], before + std::chrono::milliseconds(1900));
    EXPECT_LE(host.limits()[0], std::chrono::steady_clock::now() + std::chrono::seconds(2));
  };
  {
    // The second line is a JSON string holding a byte that is not UTF-8. The request after it is
    // never answered because the loop ends there.
    Host host(first + "\n\"\xff\"\n" + request_line("2", "system.cancel", R"({"jobId":"j"})") + "\n");
    auto before = std::chrono::steady_clock::now();
    auto outcome = run_ipc_loop(user_data.path(), host.streams());
    ASSERT_FALSE(outcome);
    EXPECT_EQ(outcome.error().kind, LoopError::Kind::Input);
    // The debug text is the reader error's own formatted description, compared exactly.
    EXPECT_EQ(outcome.error().debug,
              R"(Io(Custom { kind: InvalidData, error: "stream did not contain valid UTF-8" }))");
    EXPECT_EQ(host.lines(), std::vector<std::string>{answer});
    expect_one_limit_within_2s(host, before);
  }
  {
    Host host(first + "\n");
    // All of the first line is delivered, then the next read fails with EIO.
    host.fail_reading_at_end();
    auto before = std::chrono::steady_clock::now();
    auto outcome = run_ipc_loop(user_data.path(), host.streams());
    ASSERT_FALSE(outcome);
    EXPECT_EQ(outcome.error().kind, LoopError::Kind::Input);
    // Only the prefix with the EIO number is checked. The system's message text that follows
    // varies.
    EXPECT_TRUE(
        outcome.error().debug.starts_with(fmt::format("Io(Os {{ code: {}, kind: Other, message: ", EIO)))
        << outcome.error().debug;
    EXPECT_EQ(host.lines(), std::vector<std::string>{answer});
    expect_one_limit_within_2s(host, before);
  }
}

// The disk list's pre-warm is the one thread besides the writer that a loop starts on its own; a
// loop run without it starts none that could outlive the run. With only the writer's start
// allowed, the pre-warm's refusal shows whether it was tried.
TEST(RequestLoop, ThePrewarmStartsOnlyWhenAsked) {
  // Exactly one start is allowed, the writer's, and the next is refused. With Start the pre-warm's
  // refused start is logged and the loop still answers. With Skip nothing is logged, so no second
  // start was tried.
  testing_support::TempFolder user_data("loop-prewarm");
  const std::string refusal = "disk cache pre-warm failed: " + testing_support::refused_thread_text();
  for (auto prewarm : {platform::Prewarm::Start, platform::Prewarm::Skip}) {
    // Only log text written during this iteration is searched, so the first iteration's refusal
    // cannot count for the second.
    std::size_t logged_before = test::captured_log().size();
    Host host(request_line("1", "system.cancel", R"({"jobId":"j"})") + "\n");
    {
      // Ends before the checks, so later thread starts are not refused.
      testing_support::RefusedThreadStarts only_the_writer(1, 1);
      // dispatch_request is passed explicitly only so that the pre-warm choice, the fourth
      // argument, can be given.
      ASSERT_TRUE(run_ipc_loop(user_data.path(), host.streams(), dispatch_request, prewarm));
    }
    EXPECT_EQ(host.lines(), std::vector<std::string>{ok_line("1", R"({"cancelled":false})")});
    // The pre-warm's failure is logged with this prefix, not answered to the host, so the log is
    // the only trace of the attempt.
    bool tried = test::captured_log().substr(logged_before).find(refusal) != std::string::npos;
    EXPECT_EQ(tried, prewarm == platform::Prewarm::Start);
  }
}

// A job's answer names it before any of its events.
TEST(RequestLoop, AJobIsAnsweredBeforeItsEvents) {
  // A compose job over a 3-byte firmware file. Its start answer with the job id is written before
  // the job's phase change and failure events, and the failure leaves no output file.
  testing_support::TempFolder user_data("loop-job");
  const auto firmware = user_data.path() / "fw.uf2";
  // 3 bytes is not a multiple of 512, so the job fails while validating, before it writes
  // anything.
  std::ofstream(firmware, std::ios::binary) << "abc";
  json payload = {{"firmwareUf2Path", firmware.string()},
                  {"catalogPath", (user_data.path() / "c.qcat").string()},
                  {"outputPath", (user_data.path() / "out.uf2").string()},
                  {"rules", {{"familyId", 1}, {"catalogTargetAddr", 0}, {"maxCatalogSize", 4096}}}};
  Host host(request_line("c1", "uf2.compose", payload.dump()) + "\n");
  ASSERT_TRUE(run_ipc_loop(user_data.path(), host.streams()));
  EXPECT_EQ(
      host.lines(),
      (std::vector<std::string>{
          ok_line("c1", R"({"jobId":"compose-1"})"),
          R"({"type":"event","jobId":"compose-1","event":"phaseChanged","payload":{"cancellable":true,"phase":"validating"}})",
          R"({"type":"event","jobId":"compose-1","event":"failed","payload":{"error":{"code":"UF2.INVALID_FORMAT",)"
          R"("message":"cannot read firmware UF2: file size 3 is not a multiple of 512","retriable":false}}})"}));
  // The job failed before writing, so no output file exists.
  EXPECT_FALSE(std::filesystem::exists(user_data.path() / "out.uf2"));
}

// A host that stopped reading ends the loop, although its input never ends.
TEST(RequestLoop, OutputThatTakesNothingEndsTheLoop) {
  // The reader replays the same line on every call and never returns 0, so the input never ends.
  // The writer rejects every write. The loop must still stop, and that counts as a successful run.
  testing_support::TempFolder user_data("loop-output");
  const std::string line = request_line("1", "system.cancel", R"({"jobId":"j"})") + "\n";
  std::atomic<int> writes{0};
  HostStreams streams{[&](char* buffer, std::size_t size) -> std::expected<std::size_t, int> {
                        // The whole line is copied again on every call, so reads never reach an
                        // end of input.
                        std::size_t n = std::min(size, line.size());
                        std::memcpy(buffer, line.data(), n);
                        return n;
                      },
                      [&](std::string_view) {
                        ++writes;
                        // Returning false reports that the host took nothing.
                        return false;
                      },
                      {}};
  EXPECT_TRUE(run_ipc_loop(user_data.path(), std::move(streams)));
  // The loop tried to write at least its first answer before giving up.
  EXPECT_GE(writes, 1);
}

}  // namespace
}  // namespace quarvel::sidecar
