#include "log/file_writer.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <utility>

#include "log/fd_output.hpp"
#include "log/safe_text.hpp"
#include "util/format.hpp"

namespace kelvo::log {

namespace {

constexpr int kMaxRotation = 999;

// Sole owner of a descriptor. A moved-from object holds -1, which the destructor skips, so moving
// it into the callback does not close the file early or twice.
class UniqueFd {
 public:
  explicit UniqueFd(int fd) : fd_(fd) {}
  UniqueFd(UniqueFd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  UniqueFd& operator=(UniqueFd&&) = delete;
  ~UniqueFd() {
    if (fd_ >= 0) ::close(fd_);
  }
  int get() const noexcept { return fd_; }

 private:
  int fd_;
};

bool exists(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0;  // a dangling link counts: it is moved aside too
}

std::string rotationName(const std::string& path, int number) {
  // Up to 999 the suffix needs 5 bytes with its NUL: 7 gives ".007".
  char suffix[8];
  std::snprintf(suffix, sizeof suffix, ".%03d", number);
  return path + suffix;
}

// Moves an existing file or link at `path` to the first free PATH.NNN, filling gaps first.
util::MaybeError rotate(const std::string& path) {
  if (!exists(path)) return std::nullopt;
  // With .001 and .003 taken the file becomes .002, so a higher number does not mean a newer file.
  for (int number = 1; number <= kMaxRotation; ++number) {
    const std::string target = rotationName(path, number);
    if (exists(target)) continue;
    if (::rename(path.c_str(), target.c_str()) != 0) {
      return util::Error("Rotate: rename " + path + " " + target + ": " + ErrnoText(errno) + "\n");
    }
    return std::nullopt;
  }
  return util::Error("Rotate: Cannot find free log number to rename " + path + "\n");
}

}  // namespace

std::string FormatFileLine(const Record& record) {
  std::string line = "[";
  line += record.CreatedText("%Y/%m/%d %H:%M:%S %Z");
  line += "] [";
  line += Abbreviation(record.level);
  line += "] (";
  line += record.source;
  line += ") ";
  line += SafeLogText(record.message);
  line += '\n';
  return line;
}

std::expected<std::unique_ptr<Writer>, util::Error> NewFileWriter(const std::string& path) {
  std::string name = "FileLogWriter(" + util::Quote(path) + ")";
  auto failure = [&](const std::string& reason) {
    std::string text = name + ": " + reason;
    // The texts from rotate end in a line feed and the one from open does not; dropping it gives
    // both the same form.
    if (text.ends_with('\n')) text.pop_back();
    return std::unexpected(util::Error(std::move(text)));
  };

  if (auto err = rotate(path)) return failure(err->Message());
  const int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0660);
  if (fd < 0) return failure("open " + path + ": " + ErrnoText(errno));

  // `failure` reads `name` by reference, so it must not be called once the name has been moved out
  // here.
  return std::make_unique<Writer>(
      std::move(name), [file = UniqueFd(fd), path](const Record& record) -> util::MaybeError {
        if (const int err = WriteAll(file.get(), FormatFileLine(record))) {
          return util::Error("write " + path + ": " + ErrnoText(err));
        }
        return std::nullopt;
      });
}

}  // namespace kelvo::log
