// Opening a library by soname and binding its functions, with the two ways that can fail.
#include "support/loaded_library.h"

#include <gtest/gtest.h>

#include <cstring>

namespace quarvel {
namespace {

// The first name resolves, so complete() succeeds and strlen is usable through the bound pointer.
// Both later names are absent from libc. Their targets stay null, and complete() reports only the
// first of them, in bind order, with the soname.
TEST(LoadedLibrary, BindsFunctionsOfAnOpenedLibraryAndNamesTheFirstMissingOne) {
  auto library = LoadedLibrary::open("libc.so.6");
  ASSERT_TRUE(library.has_value()) << library.error();
  decltype(&std::strlen) length = nullptr;
  library->bind("strlen", length);
  ASSERT_TRUE(library->complete().has_value());
  ASSERT_NE(length, nullptr);
  EXPECT_EQ(length("four"), 4u);

  decltype(&std::strlen) absent = nullptr;
  decltype(&std::strlen) also_absent = nullptr;
  library->bind("quarvel_no_such_function", absent);
  library->bind("quarvel_nor_this_one", also_absent);
  EXPECT_EQ(absent, nullptr);
  auto done = library->complete();
  ASSERT_FALSE(done.has_value());
  EXPECT_EQ(done.error(), "libc.so.6 lacks quarvel_no_such_function");
}

// The loader's reason after the colon varies by system, so only the prefix naming the soname is
// checked.
TEST(LoadedLibrary, ALibraryThatIsNotThereIsAnErrorNamingIt) {
  auto library = LoadedLibrary::open("libquarvel-not-installed.so.9");
  ASSERT_FALSE(library.has_value());
  EXPECT_TRUE(library.error().starts_with("libquarvel-not-installed.so.9 could not be loaded: "))
      << library.error();
}

}  // namespace
}  // namespace quarvel
