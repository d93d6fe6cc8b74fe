/*
 * Covers the system request handlers: handshake, ping, shutdown, cancel, copyFile and setSession.
 * Each check builds a JSON payload, decodes it with the matching decode_*_payload function, and
 * unwraps the result with decoded. It then calls the handler and reads the Reply through ok_result
 * for a success or err for an error code and message. Payloads may name their fields in an object
 * or give them in order in an array. State the handlers touch is passed in: a JobRegistry for
 * cancel and a SharedSession for setSession. The copyFile checks work inside a TempFolder and list
 * its whole tree to catch leftovers.
 */
#include "handler_responses.h"
#include "sidecar/handlers/system.h"
#include "support/build_target.h"

#include "support/cancel_token.h"
#include "support/utc_time.h"
#include "temp_folder.h"

#include <gtest/gtest.h>

#include <algorithm>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <regex>
#include <string>
#include <vector>

namespace quarvel::handlers {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

using testing_support::decoded;
using testing_support::err;
using testing_support::ok_result;

// The capabilities these tests hand the handshake; the process's own list comes from its table.
constexpr std::string_view kSomeMethods[] = {"system.handshake", "system.ping"};

// The handshake returns the capability list it is given, so results here list exactly the two
// methods in kSomeMethods.
Reply handshake_with(const json& payload, std::string_view manifest_base_url) {
  return handshake(decoded(decode_system_handshake_payload(payload)), manifest_base_url, kSomeMethods);
}

// ---- handshake ------------------------------------------------------------------------------

struct VersionCase {
  const char* version;
  bool accepted;
};

class HandshakeVersionTest : public testing::TestWithParam<VersionCase> {};

// Only a major component of exactly "0" is accepted, up to the first dot, with or without more
// after it. "00.1" is numerically zero but differs by bytes, and "0abc", " 0.1", "" and ".1" fail
// in the same way. On refusal, the client's text is copied verbatim into the message.
TEST_P(HandshakeVersionTest, ComparesMajorComponentsByteForByte) {
  const auto& c = GetParam();
  auto response = handshake_with({{"clientApiVersion", c.version}}, "https://m.example");
  if (c.accepted) {
    EXPECT_EQ(ok_result(response).at("serverApiVersion"), "0.1.0");
  } else {
    auto e = err(response);
    EXPECT_EQ(e.code, "SYSTEM.API_INCOMPATIBLE");
    EXPECT_EQ(e.message, std::string("client apiVersion ") + c.version + " incompatible with server 0.1.0");
  }
}

INSTANTIATE_TEST_SUITE_P(Versions, HandshakeVersionTest,
                         testing::Values(VersionCase{"0", true}, VersionCase{"0.1.0", true},
                                         VersionCase{"0.9.3", true}, VersionCase{"0.2.0-beta", true},
                                         VersionCase{"1.0.0", false}, VersionCase{"00.1", false},
                                         VersionCase{"0abc", false}, VersionCase{" 0.1", false},
                                         VersionCase{"", false}, VersionCase{".1", false}));

TEST(Handshake, EmptyVersionMessageHasTwoBlanks) {
  auto e = err(handshake_with({{"clientApiVersion", ""}}, "u"));
  // The empty version is placed verbatim between the two words, leaving two spaces.
  EXPECT_EQ(e.message, "client apiVersion  incompatible with server 0.1.0");
}

TEST(Handshake, ResultDescribesTheServer) {
  // The payload gives the version by position. nlohmann::json objects keep their keys sorted, so
  // the listed order is alphabetical and not the order the handler inserted them.
  auto result = ok_result(handshake_with(json::parse(R"(["0.1.0"])"), "https://m.example/x"));
  std::vector<std::string> keys;
  for (const auto& [key, value] : result.items()) keys.push_back(key);
  EXPECT_EQ(keys, (std::vector<std::string>{"arch", "capabilities", "manifestRootUrl", "platform",
                                            "serverApiVersion", "sidecarVersion"}));
  EXPECT_EQ(result["manifestRootUrl"], "https://m.example/x");
  EXPECT_EQ(result["sidecarVersion"], "0.1.0");
  EXPECT_EQ(result["platform"], kTargetOs);  // the build this test runs in
  // The architecture comes from the build, so either supported value passes.
  EXPECT_TRUE(result["arch"] == "x86_64" || result["arch"] == "aarch64") << result["arch"];
  EXPECT_EQ(result["capabilities"], json::parse(R"(["system.handshake", "system.ping"])"));
}

// ---- ping, shutdown -------------------------------------------------------------------------

TEST(PingAndShutdown, AnswerTheTimeAndNothing) {
  // Second resolution in UTC with a trailing Z.
  const std::regex stamp(R"(\d{4}-\d{2}-\d{2}T\d{2}:\d{2}:\d{2}Z)");
  auto before = format_utc_timestamp(unix_now_seconds());
  auto pong = ok_result(ping());
  auto after = format_utc_timestamp(unix_now_seconds());
  ASSERT_TRUE(pong.at("pongAt").is_string());
  auto at = pong["pongAt"].get<std::string>();
  EXPECT_TRUE(std::regex_match(at, stamp)) << at;
  // These stamps have a fixed width and zero padding, so string order is time order. The reply
  // must fall between the two stamps taken around the call.
  EXPECT_LE(before, at);
  EXPECT_LE(at, after);
  // shutdown answers with an empty object and no fields.
  EXPECT_EQ(ok_result(shutdown()), json::object());
}

// ---- cancel ---------------------------------------------------------------------------------

TEST(CancelJob, CancelsARegisteredJobOnce) {
  sidecar::JobRegistry registry;
  CancelToken token;
  registry.register_job("flash-1", token);
  auto cancel = [&](json payload) {
    return cancel_job(decoded(decode_system_cancel_payload(payload)), registry);
  };

  // The first cancel finds the job and sets its token. Asking again, here with a positional
  // payload, answers false, and so does an id that was never registered.
  EXPECT_EQ(ok_result(cancel({{"jobId", "flash-1"}})), (json{{"cancelled", true}}));
  EXPECT_TRUE(token.is_cancelled());
  EXPECT_EQ(ok_result(cancel(json::parse(R"(["flash-1"])"))), (json{{"cancelled", false}}));
  EXPECT_EQ(ok_result(cancel({{"jobId", "compose-1"}})), (json{{"cancelled", false}}));
}

// ---- copyFile -------------------------------------------------------------------------------

class CopyFileTest : public testing::Test {
 protected:
  static void write(const fs::path& p, const std::string& text) {
    // Binary mode keeps the bytes exact on Windows, where text mode would translate newlines.
    std::ofstream(p, std::ios::binary) << text;
  }
  static std::string read(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
  }
  // Everything in the folder tree, so a stray temporary file shows.
  std::vector<std::string> listing() const {
    std::vector<std::string> out;
    for (const auto& entry : fs::recursive_directory_iterator(dir_))
      out.push_back(entry.path().lexically_relative(dir_).generic_string());
    std::sort(out.begin(), out.end());
    return out;
  }
  Reply copy(const fs::path& from, const fs::path& to) {
    return copy_file(
        decoded(decode_system_copy_file_payload({{"sourcePath", from.string()}, {"destPath", to.string()}})));
  }

  testing_support::TempFolder folder_{"copy-test"};
  // Members are initialised in declaration order. dir_ must follow folder_, or it would read a
  // folder that is not yet built.
  const fs::path dir_ = folder_.path();
};

TEST_F(CopyFileTest, CreatesMissingFoldersAndCopies) {
  write(dir_ / "src.bin", "payload");
  EXPECT_EQ(ok_result(copy(dir_ / "src.bin", dir_ / "a" / "b" / "out.bin")), json::object());
  EXPECT_EQ(read(dir_ / "a" / "b" / "out.bin"), "payload");
  // Both missing parent folders were created, and no temporary file remains beside the copy.
  EXPECT_EQ(listing(), (std::vector<std::string>{"a", "a/b", "a/b/out.bin", "src.bin"}));
}

TEST_F(CopyFileTest, ReplacesAnExistingFile) {
  write(dir_ / "src.bin", "new");
  // The old content is longer than the new, so a copy that did not truncate would leave a tail
  // behind.
  write(dir_ / "dst.bin", "old and longer");
  EXPECT_EQ(ok_result(copy(dir_ / "src.bin", dir_ / "dst.bin")), json::object());
  EXPECT_EQ(read(dir_ / "dst.bin"), "new");
  EXPECT_EQ(listing(), (std::vector<std::string>{"dst.bin", "src.bin"}));
}

TEST_F(CopyFileTest, BareNameLandsInTheCurrentFolder) {
  write(dir_ / "src.bin", "bare");
  auto previous = fs::current_path();
  // The process's current folder changes here. It is restored right after the call, before any
  // check, so later tests run in the folder they started in.
  fs::current_path(dir_);
  auto response =
      copy_file(decoded(decode_system_copy_file_payload(json::parse(R"(["src.bin", "copy.bin"])"))));
  fs::current_path(previous);
  EXPECT_EQ(ok_result(response), json::object());
  EXPECT_EQ(read(dir_ / "copy.bin"), "bare");
}

TEST_F(CopyFileTest, MissingSourceLeavesTheDestinationAlone) {
  write(dir_ / "dst.bin", "keep");
  auto e = err(copy(dir_ / "absent.bin", dir_ / "dst.bin"));
  // A missing source is reported under the same code as the other copy failures. Error 2 is
  // ENOENT, and the destination keeps its bytes.
  EXPECT_EQ(e.code, "IO.PERMISSION_DENIED");
#ifdef _WIN32
  // Windows words error 2 in its own language ("The system cannot find the file specified.").
  EXPECT_TRUE(e.message.starts_with("failed to copy file: ") && e.message.ends_with(" (os error 2)"))
      << e.message;
#else
  EXPECT_EQ(e.message, "failed to copy file: No such file or directory (os error 2)");
#endif
  EXPECT_EQ(read(dir_ / "dst.bin"), "keep");
  EXPECT_EQ(listing(), (std::vector<std::string>{"dst.bin"}));
}

TEST_F(CopyFileTest, RefusesToCopyAFileOntoItself) {
  write(dir_ / "same.bin", "precious");
  // A hard link is the same file under another name, so the refusal must compare files, not path
  // texts.
  fs::create_hard_link(dir_ / "same.bin", dir_ / "hard.bin");
  std::vector<std::string> dests = {"same.bin", "hard.bin"};
  // Windows lets only privileged users make symbolic links; test the link where one can be made.
  std::error_code ec;
  fs::create_symlink(dir_ / "same.bin", dir_ / "link.bin", ec);
  if (!ec) dests.push_back("link.bin");
  for (const auto& dest : dests) {
    auto e = err(copy(dir_ / "same.bin", dir_ / dest));
    EXPECT_EQ(e.code, "IO.PERMISSION_DENIED");
    EXPECT_EQ(e.message, "failed to copy file: source and destination are the same file") << dest;
    EXPECT_EQ(read(dir_ / "same.bin"), "precious") << dest;
  }
  std::sort(dests.begin(), dests.end());
  // The listing holds exactly the names made here, so no copy or temporary file was left.
  EXPECT_EQ(listing(), dests);
}

TEST_F(CopyFileTest, WritesThroughADestinationLink) {
  write(dir_ / "src.bin", "fresh");
  write(dir_ / "target.bin", "stale");
  std::error_code ec;
  fs::create_symlink(dir_ / "target.bin", dir_ / "link.bin", ec);
  if (ec) GTEST_SKIP() << "symbolic links cannot be made here: " << ec.message();
  EXPECT_EQ(ok_result(copy(dir_ / "src.bin", dir_ / "link.bin")), json::object());
  // The link itself stays a link; the new bytes land in the file it points to.
  EXPECT_TRUE(fs::is_symlink(dir_ / "link.bin"));
  EXPECT_EQ(read(dir_ / "target.bin"), "fresh");
}

TEST_F(CopyFileTest, DestinationFolderThatIsAFileFails) {
  write(dir_ / "src.bin", "x");
  write(dir_ / "blocker", "file");
  // Creating the folder "blocker" fails because a file already has that name.
  auto e = err(copy(dir_ / "src.bin", dir_ / "blocker" / "out.bin"));
  EXPECT_EQ(e.code, "IO.PERMISSION_DENIED");
  EXPECT_TRUE(e.message.starts_with("cannot create destination directory: ")) << e.message;
  EXPECT_TRUE(e.message.ends_with("(os error 20)")) << e.message;  // ENOTDIR
}

TEST_F(CopyFileTest, DestinationThatIsAFolderFailsWithoutLeftovers) {
  write(dir_ / "src.bin", "x");
  fs::create_directory(dir_ / "folder");
  auto e = err(copy(dir_ / "src.bin", dir_ / "folder"));
  EXPECT_EQ(e.code, "IO.PERMISSION_DENIED");
  EXPECT_TRUE(e.message.starts_with("failed to copy file: ")) << e.message;
  // The failed copy leaves no temporary file and nothing inside the folder.
  EXPECT_EQ(listing(), (std::vector<std::string>{"folder", "src.bin"}));
}

// ---- setSession -----------------------------------------------------------------------------

TEST(SetSession, ReplacesTheWholeState) {
  manifest::SharedSession session;
  auto set = [&](json payload) {
    return set_session(decoded(ipc::decode_system_set_session_payload(payload)), session);
  };

  // set_session replaces the whole state with the decoded payload, and an absent field resets its
  // part.
  EXPECT_EQ(ok_result(set({{"accessToken", "tok"}, {"expiresAt", 1700000000}})), json::object());
  EXPECT_EQ(session.snapshot(), (ipc::SessionState{"tok", 1700000000}));

  EXPECT_EQ(ok_result(set({{"expiresAt", -3}})), json::object());  // the token goes with the old state
  EXPECT_EQ(session.snapshot(), (ipc::SessionState{std::nullopt, -3}));

  // expiresAt is left out here, so it goes back to its default while the token is set.
  EXPECT_EQ(ok_result(set({{"accessToken", "t2"}})), json::object());
  EXPECT_EQ(session.access_token(), "t2");
  // An empty object leaves every field absent, giving a default SessionState.
  EXPECT_EQ(ok_result(set(json::object())), json::object());
  EXPECT_EQ(session.snapshot(), ipc::SessionState{});
}

}  // namespace
}  // namespace quarvel::handlers
