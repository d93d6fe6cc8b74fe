// The Win32 backend's tests: GoogleTest's main, unless the executable was started as the peer of
// a pipe test (see win32_support.h).
#include "win32_support.h"

#include <gtest/gtest.h>

int main(int argc, char** argv) {
  // A peer whose arguments came apart must not run the tests (and start peers) itself.
  if (argc >= 2 && argv[1] == quarvel::win32_test::kPeerSwitch)
    return argc == 4 ? quarvel::win32_test::run_peer(argv[2], argv[3]) : 64;
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
