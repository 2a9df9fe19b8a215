// What the store knows of one embedded file besides its content.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <utility>

namespace kelvo::assets {

class bindataFileInfo {
 public:
  using Time = std::chrono::system_clock::time_point;

  bindataFileInfo(std::string name, std::int64_t size, Time modTime)
      : name_(std::move(name)), size_(size), modTime_(modTime) {}

  bool IsDir() const noexcept { return false; }
  Time ModTime() const noexcept { return modTime_; }
  // Every file reads as rw-rw-rw-; no directory bit.
  std::uint32_t Mode() const noexcept { return 0666; }
  const std::string& Name() const noexcept { return name_; }
  std::int64_t Size() const noexcept { return size_; }

 private:
  std::string name_;
  std::int64_t size_;
  Time modTime_;
};

}  // namespace kelvo::assets
