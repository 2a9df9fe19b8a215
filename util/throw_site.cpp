#include "util/throw_site.hpp"

#define BOOST_STACKTRACE_USE_BACKTRACE
#include <array>
#include <boost/stacktrace.hpp>
#include <cstddef>
#include <mutex>
#include <typeinfo>

namespace kelvo::util {

namespace {

// The latest throws, newest last; an exception object's address can be reused once it is gone,
// so the newest record for an address is the one that counts.
constexpr std::size_t kKept = 32;

struct Record {
  const void* object = nullptr;
  boost::stacktrace::stacktrace stack{0, 0};
};

class Records {
 public:
  void Add(const void* object, boost::stacktrace::stacktrace stack) {
    std::lock_guard lock(mutex_);
    records_[next_ % kKept] = Record{object, std::move(stack)};
    ++next_;
  }

  std::optional<boost::stacktrace::stacktrace> Find(const void* object) {
    std::lock_guard lock(mutex_);
    for (std::size_t i = 0; i < kKept && i < next_; ++i) {
      const Record& record = records_[(next_ - 1 - i) % kKept];
      if (record.object == object) return record.stack;
    }
    return std::nullopt;
  }

 private:
  std::mutex mutex_;
  std::array<Record, kKept> records_;
  std::size_t next_ = 0;
};

Records& records() {
  static Records* const table = new Records;  // never destroyed: threads may throw at exit
  return *table;
}

}  // namespace

std::optional<std::string> ThrowSite(const std::exception_ptr& failure) {
  if (!failure) return std::nullopt;
  try {
    std::rethrow_exception(failure);
  } catch (const std::exception& e) {
    // Caught by reference, a class object is the thrown one; its most derived address is what
    // the throw saw (std::exception may be a base at an offset, as in boost::wrapexcept).
    if (auto stack = records().Find(dynamic_cast<const void*>(&e))) {
      return boost::stacktrace::to_string(*stack);
    }
  } catch (...) {
  }
  return std::nullopt;
}

}  // namespace kelvo::util

extern "C" {

[[noreturn]] void __real___cxa_throw(void* object, std::type_info* type, void (*destroy)(void*));

// Every throw of the linked objects comes here first (-Wl,--wrap=__cxa_throw).
[[noreturn]] void __wrap___cxa_throw(void* object, std::type_info* type, void (*destroy)(void*)) {
  // Skips this frame: the stack starts at the throw.
  kelvo::util::records().Add(object, boost::stacktrace::stacktrace(1, 64));
  __real___cxa_throw(object, type, destroy);
}

}  // extern "C"
