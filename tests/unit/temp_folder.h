// A folder of its own in the temporary folder, removed with everything in it when the owner is
// done: the one way tests get a place for their files, so no run leaves any behind.
#pragma once

#include <filesystem>
#include <random>
#include <string>
#include <string_view>

namespace quarvel::testing_support {

class TempFolder {
 public:
  // "<temporary folder>/quarvel-<label>-<random digits>", created empty.
  explicit TempFolder(std::string_view label) {
    std::random_device rd;
    path_ = std::filesystem::temp_directory_path() /
            ("quarvel-" + std::string(label) + "-" + std::to_string(rd()) + std::to_string(rd()));
    std::filesystem::create_directories(path_);
  }
  ~TempFolder() {
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
  }
  TempFolder(const TempFolder&) = delete;
  TempFolder& operator=(const TempFolder&) = delete;

  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

}  // namespace quarvel::testing_support
