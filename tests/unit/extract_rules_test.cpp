// Which archive entry names may be written below a volume root, and the code and message each
// extraction failure reaches the host with.
#include "platform/content/extract.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace quarvel::platform {
namespace {

using Components = std::vector<std::string>;

// Both '/' and '\' split the name, and empty and "." components drop out: "./a//b/./c" gives three
// parts, and "dir/" gives just "dir". Names that only begin like a reserved device (CONSOLE,
// COM10, LPT0) and non-ASCII UTF-8 pass unchanged.
TEST(SafeEntryComponents, KeepsOrdinaryNamesWithEitherSeparator) {
  const std::pair<std::string, Components> cases[] = {
      {"a.txt", {"a.txt"}},
      {"games/msx/a.rom", {"games", "msx", "a.rom"}},
      {"games\\msx\\a.rom", {"games", "msx", "a.rom"}},
      {"dir/", {"dir"}},
      {"./a//b/./c", {"a", "b", "c"}},
      {"a..b.txt", {"a..b.txt"}},
      {".hidden", {".hidden"}},
      {"CONSOLE.txt", {"CONSOLE.txt"}},
      {"COM10", {"COM10"}},
      {"LPT0.txt", {"LPT0.txt"}},
      {"caf\xC3\xA9.txt", {"caf\xC3\xA9.txt"}},
  };
  for (const auto& [name, expected] : cases) {
    auto got = safe_entry_components(name);
    ASSERT_TRUE(got.has_value()) << name;
    EXPECT_EQ(*got, expected) << name;
  }
}

// Refused: empty, rooted, UNC and device paths, a drive letter with or without a separator, and
// any ".." component, even where the result would stay inside. Also refused: a ':' stream suffix,
// a component ending in '.' or space, reserved device names in any case or with an extension,
// control bytes, the characters | ? * < > ", names left with no component, an embedded NUL, and
// anything over kMaxEntryNameBytes.
TEST(SafeEntryComponents, RefusesNamesThatLeaveTheVolumeOrNameSomethingElse) {
  const std::string refused[] = {
      "",
      "/etc/passwd",
      "\\x",
      "\\\\server\\share\\x",
      "\\\\.\\PhysicalDrive0",
      "C:\\x",
      "C:x",
      "../x",
      "a/../../x",
      "a/../b",
      "a\\..\\b",
      "..",
      "a.txt:stream",
      "a.txt::$DATA",
      "dir/file.",
      "dir./file",
      "file ",
      "CON",
      "con.txt",
      "dir/NUL",
      "aux .txt",
      "COM1",
      "lpt9.log",
      "COM\xC2\xB9",
      "CONIN$",
      "a\tb",
      "ctl\x01x.txt",
      "del\x7Fx.txt",
      "dir\x1F/x.txt",
      "a|b",
      "what?",
      "star*",
      "<x>",
      "quote\"",
      ".",
      "./",
      "//",
      std::string("a\0b", 3),
      std::string(kMaxEntryNameBytes + 1, 'a'),
  };
  for (const auto& name : refused) EXPECT_FALSE(safe_entry_components(name).has_value()) << name;
  // The length bound is inclusive: exactly kMaxEntryNameBytes bytes still passes.
  EXPECT_TRUE(safe_entry_components(std::string(kMaxEntryNameBytes, 'a')).has_value());
}

// A CopyErrorCode compares as a code-and-message pair. Cancellation has a fixed message, I/O
// errors keep their text, zip errors gain a "zip error: " prefix, and both IoCause::Other and zip
// errors map to SYSTEM.INTERNAL.
TEST(CopyErrorCode, EachFailureHasItsCodeAndMessage) {
  const std::pair<ExtractError, CopyErrorCode> cases[] = {
      {ExtractError::cancelled(), {"SYSTEM.CANCELLED", "content copy cancelled"}},
      {ExtractError::io(IoCause::NoSpace, "full"), {"FS.NO_SPACE", "full"}},
      {ExtractError::io(IoCause::PermissionDenied, "no"), {"IO.PERMISSION_DENIED", "no"}},
      {ExtractError::io(IoCause::Other, "odd"), {"SYSTEM.INTERNAL", "odd"}},
      {ExtractError::zip("invalid Zip archive: Not a zip archive"),
       {"SYSTEM.INTERNAL", "zip error: invalid Zip archive: Not a zip archive"}},
  };
  for (const auto& [error, expected] : cases) EXPECT_EQ(copy_error_code(error), expected) << error.text;
}

TEST(CopyErrorCode, VolumeErrorsAreReadAsWindowsNumbers) {
  // 28 is a full disk on Linux but "out of paper" on Windows: the volume primitives speak
  // Windows numbers on every build.
  const std::pair<std::uint32_t, IoCause> cases[] = {
      {112, IoCause::NoSpace}, {39, IoCause::NoSpace}, {5, IoCause::PermissionDenied},
      {28, IoCause::Other},    {19, IoCause::Other},   {2, IoCause::Other},
  };
  // Only the two full-disk numbers and the access number get a specific cause; the other listed
  // numbers fall to IoCause::Other.
  for (auto [code, cause] : cases) EXPECT_EQ(io_cause_of_win32(code), cause) << code;
}

}  // namespace
}  // namespace quarvel::platform
