// Ts: the agent's unit of time, unsigned 32-bit Unix seconds (samples, check-ins, API
// records), with period arithmetic and a deterministic per-host jitter inside a period.
//
// A plain value; every function is free of shared state and safe from any thread.
#pragma once

#include <chrono>
#include <compare>
#include <cstdint>
#include <optional>

namespace qz::ts {

class Ts {
 public:
  constexpr Ts() = default;
  constexpr explicit Ts(uint32_t seconds) : s_(seconds) {}

  constexpr uint32_t value() const { return s_; }
  // The instant value() seconds after the Unix epoch (UTC).
  std::chrono::system_clock::time_point Time() const;

  // t + seconds, wrapping at 32 bits.
  constexpr Ts Add(int64_t seconds) const { return Ts(static_cast<uint32_t>(s_ + static_cast<uint64_t>(seconds))); }
  // t - (t mod n): the start of the n-second period that holds t. REQUIRES: n > 0 (panics).
  Ts Floor(uint32_t n) const;
  // t when t mod n is 0, else the next multiple of n (wrapping). REQUIRES: n > 0 (panics).
  Ts Ceil(uint32_t n) const;
  // t + (a hash of t, or of t + salt, modulo n): the same for the same t, n and salt, in
  // t .. t+n-1 (wrapping). REQUIRES: n > 0 (panics with a message).
  Ts RandomlyWithinNext(uint32_t n, std::optional<uint32_t> salt = std::nullopt) const;
  // RandomlyWithinNext of Floor(n): one second inside the n-second period holding t, fixed
  // per period and salt. REQUIRES: n > 0 (panics with a message).
  Ts RandomlyWithin(uint32_t n, std::optional<uint32_t> salt = std::nullopt) const;

  friend constexpr auto operator<=>(Ts, Ts) = default;

 private:
  uint32_t s_ = 0;
};

// The instant's Unix second (fraction dropped, also before the epoch), truncated to 32 bits.
Ts FromTime(std::chrono::system_clock::time_point t);
// FromTime of the system clock.
Ts Now();

}  // namespace qz::ts
