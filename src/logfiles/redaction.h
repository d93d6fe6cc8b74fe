// User paths taken out of log text before it leaves the machine.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace quarvel::logfiles {

// Replaces every path under a user folder ("/Users/", "/home/", "/root/", "C:\Users\",
// "C:\users\", and the last two with each backslash doubled as JSON text writes them;
// case-sensitive) up to the next white space, double quote or apostrophe with "<USER_PATH>". The
// prefixes are taken in that order, each one's occurrences all replaced before the next one is
// looked for; the work is one pass over the line.
std::string redact_user_paths(std::string_view line);
// The same, appended to `out`.
void append_redacted(std::string_view line, std::string& out);

// The text's lines ("\n" or "\r\n" ends; no empty line after a final "\n"), each redacted.
std::vector<std::string> redact_lines(std::string_view text);

}  // namespace quarvel::logfiles
