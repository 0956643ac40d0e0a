// Moves the wall clock of an agent while it runs, and not its monotonic clock, as a time
// daemon's step does: through the tests' preloaded shim (clockshim.cc), or through libfaketime
// where it is installed, told to leave the monotonic clock alone (by default it moves that
// clock too, which no time daemon does) and to read its offset file again every second.
#pragma once

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>

namespace qz::e2e {

class WallClockStepper {
 public:
  enum class How { kShim, kFaketime };
  static constexpr const char* kFaketime = "/usr/lib/x86_64-linux-gnu/faketime/libfaketime.so.1";

  WallClockStepper() = default;
  WallClockStepper(const WallClockStepper&) = delete;
  WallClockStepper& operator=(const WallClockStepper&) = delete;
  ~WallClockStepper() { Unmap(); }

  // Makes the offset file in `dir`, at no offset, and gives the environment to start the agent
  // with: the shim's library is `shim`. Empty when the file could not be made. A second call
  // starts over, for another agent.
  std::map<std::string, std::string> Prepare(const std::string& dir, How how, const char* shim) {
    Unmap();
    how_ = how;
    stepped_ = std::chrono::seconds(0);
    file_ = dir + "/clock-offset";
    if (how == How::kShim) {
      int fd = ::open(file_.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
      if (fd < 0) return {};
      void* p = ::ftruncate(fd, sizeof(int64_t)) == 0
                    ? ::mmap(nullptr, sizeof(int64_t), PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0)
                    : MAP_FAILED;
      ::close(fd);
      if (p == MAP_FAILED) return {};
      offset_ = static_cast<std::atomic<int64_t>*>(p);
      return {{"LD_PRELOAD", shim}, {"QZ_CLOCKSHIM_FILE", file_}};
    }
    if (!Write()) return {};
    return {{"LD_PRELOAD", kFaketime},
            {"FAKETIME_TIMESTAMP_FILE", file_},
            {"FAKETIME_CACHE_DURATION", "1"},
            {"FAKETIME_DONT_FAKE_MONOTONIC", "1"}};
  }

  // Moves the agent's wall clock by `d`, on top of the steps before.
  void Step(std::chrono::seconds d) {
    stepped_ += d;
    if (offset_) {
      offset_->fetch_add(std::chrono::nanoseconds(d).count());
    } else if (how_ == How::kFaketime) {
      Write();
    }
  }

 private:
  // libfaketime's form of the offset ("+0", "-3600"), replaced whole so it never reads half.
  bool Write() const {
    const std::string tmp = file_ + ".new";
    {
      std::ofstream out(tmp);
      out << (stepped_.count() < 0 ? "" : "+") << stepped_.count() << "\n";
      if (!out) return false;
    }
    std::error_code ec;
    std::filesystem::rename(tmp, file_, ec);
    return !ec;
  }

  void Unmap() {
    if (offset_) ::munmap(offset_, sizeof(int64_t));
    offset_ = nullptr;
  }

  How how_ = How::kShim;
  std::string file_;
  std::atomic<int64_t>* offset_ = nullptr;
  std::chrono::seconds stepped_{0};
};

}  // namespace qz::e2e
