// Volume labels: the one normaliser that both the formatter and the layout check use, so a card is
// never flagged against the plan it was prepared from.
//
// A FAT label holds what a short name may hold. Letters are upper-cased; the characters kept are
// A-Z, 0-9, space and ! # $ % & ' ( ) - @ ^ _ ` { } ~. The formatter refuses a label with any other
// character (control characters, . + , ; = [ ] and the like, non-ASCII text) or with a leading
// space, because checkers reject such a volume; the layout check, reading a plan, drops them.
#pragma once

#include "fs/fat_layout.h"

#include <string>
#include <string_view>

namespace quarvel::fs {

// The label as the volume holds it: allowed characters only, upper-cased, at most 11 of them,
// trailing spaces removed. Empty means "no label".
std::string normalize_fat_label(std::string_view label);

// Whether the formatter can write `label` as it stands (truncation to 11 characters aside).
bool is_writable_fat_label(std::string_view label);

// The 11 on-disk bytes of normalize_fat_label(label), padded with spaces; kNoNameLabel when that is
// empty.
FatLabel fat_label_bytes(std::string_view label);

}  // namespace quarvel::fs
