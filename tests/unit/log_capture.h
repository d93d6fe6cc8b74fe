// The unit tests' main keeps the diagnostic log lines each test makes instead of printing them,
// and prints them under a test that fails.
#pragma once

#include <string>

namespace quarvel::test {

// The diagnostic lines logged since the running test began, each followed by "\n".
std::string captured_log();

}  // namespace quarvel::test
