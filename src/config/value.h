// Option value objects: the typed bindings between an option and the variable it fills.
//
// A value object parses text into its variable (`Set`) and gives the variable's current text
// (`String`). The basic kinds (bool, the integers, float64, string, duration) bind a
// declarer's variable; `StringChoose`, `StringSlice` and `Version` are value objects of their
// own. A rejected text leaves the variable exactly as it was. Not thread-safe: options are
// written on the main task during start-up and only read afterwards.
#pragma once

#include <chrono>
#include <cstdint>
#include <limits>
#include <map>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "kit/error.h"
#include "kit/text.h"

namespace qz::config {

class Value {
 public:
  virtual ~Value() = default;
  // Parses `text` into the variable; on error the variable keeps its value.
  virtual kit::Error Set(std::string_view text) = 0;
  // The variable's current text form.
  virtual std::string String() const = 0;
  // True for kinds whose bare name on the command line means "true".
  virtual bool IsBoolFlag() const { return false; }
};

// The reasons the standard kinds give for a rejected text; the option parser wraps them
// into "invalid value ... for flag -name: <reason>".
inline constexpr std::string_view kParseError = "parse error";
inline constexpr std::string_view kRangeError = "value out of range";

class BoolValue final : public Value {
 public:
  explicit BoolValue(bool* p) : p_(p) {}
  kit::Error Set(std::string_view text) override;
  std::string String() const override { return *p_ ? "true" : "false"; }
  bool IsBoolFlag() const override { return true; }

 private:
  bool* p_;
};

// Any integer variable; texts are read with Go's literal rules (sign, 0x/0b/0o/0 prefixes,
// underscores) and checked against the variable's own range.
template <typename T>
class IntegerValue final : public Value {
  static_assert(std::is_integral_v<T> && !std::is_same_v<T, bool>);

 public:
  explicit IntegerValue(T* p) : p_(p) {}
  kit::Error Set(std::string_view text) override;
  std::string String() const override { return std::to_string(*p_); }

 private:
  T* p_;
};

class FloatValue final : public Value {
 public:
  explicit FloatValue(double* p) : p_(p) {}
  kit::Error Set(std::string_view text) override;
  std::string String() const override;

 private:
  double* p_;
};

class StringValue final : public Value {
 public:
  explicit StringValue(std::string* p) : p_(p) {}
  kit::Error Set(std::string_view text) override {
    p_->assign(text);
    return {};
  }
  std::string String() const override { return *p_; }

 private:
  std::string* p_;
};

class DurationValue final : public Value {
 public:
  explicit DurationValue(std::chrono::nanoseconds* p) : p_(p) {}
  kit::Error Set(std::string_view text) override;
  std::string String() const override;

 private:
  std::chrono::nanoseconds* p_;
};

// An enumeration with an integral underlying type, read and written as that integer.
template <typename E>
class EnumValue final : public Value {
  static_assert(std::is_enum_v<E>);
  using U = std::underlying_type_t<E>;

 public:
  explicit EnumValue(E* p) : p_(p) {}
  kit::Error Set(std::string_view text) override {
    U u = static_cast<U>(*p_);
    kit::Error err;
    if constexpr (std::is_same_v<U, bool>) {
      BoolValue v(&u);
      err = v.Set(text);
    } else {
      IntegerValue<U> v(&u);
      err = v.Set(text);
    }
    if (!err) *p_ = static_cast<E>(u);
    return err;
  }
  std::string String() const override {
    if constexpr (std::is_same_v<U, bool>) return static_cast<U>(*p_) ? "true" : "false";
    else return std::to_string(static_cast<U>(*p_));
  }
  bool IsBoolFlag() const override { return std::is_same_v<U, bool>; }

 private:
  E* p_;
};

// An integer, float or duration option that the code can serve only within [lo, hi] (a
// table or a sketch sized by it, a period in ticks): a text outside is refused with
// "value out of range: allowed from <lo> to <hi>", as is a float that is not a number.
// With lo at Lowest<T>() only the upper bound holds ("allowed up to <hi>"): the options
// whose low values all mean "off" take every one of them.
template <typename T>
class RangedValue final : public Value {
  static_assert(std::is_integral_v<T> || std::is_same_v<T, double> || std::is_same_v<T, std::chrono::nanoseconds>);

 public:
  RangedValue(T* p, T lo, T hi) : p_(p), lo_(lo), hi_(hi) {}
  kit::Error Set(std::string_view text) override {
    T v = *p_;
    kit::Error err = Inner(&v).Set(text);
    if (err) return err;
    if (!(v >= lo_ && v <= hi_)) {
      if (lo_ == Lowest()) return kit::Error("value out of range: allowed up to " + Text(hi_));
      return kit::Error("value out of range: allowed from " + Text(lo_) + " to " + Text(hi_));
    }
    *p_ = v;
    return {};
  }
  std::string String() const override { return Text(*p_); }

  // The lowest value of the kind: minus infinity for a float.
  static constexpr T Lowest() {
    if constexpr (std::is_same_v<T, double>) {
      return -std::numeric_limits<double>::infinity();
    } else if constexpr (std::is_same_v<T, std::chrono::nanoseconds>) {
      return std::chrono::nanoseconds::min();
    } else {
      return std::numeric_limits<T>::min();
    }
  }

 private:
  static auto Inner(T* p) {
    if constexpr (std::is_same_v<T, double>) {
      return FloatValue(p);
    } else if constexpr (std::is_same_v<T, std::chrono::nanoseconds>) {
      return DurationValue(p);
    } else {
      return IntegerValue<T>(p);
    }
  }
  static std::string Text(T v) { return Inner(&v).String(); }

  T* p_;
  T lo_, hi_;
};

// A choice among fixed texts, each with an integer payload.
class StringChoose final : public Value {
 public:
  StringChoose() = default;
  // "value not allowed" for a text outside the allowed ones; the choice stays.
  kit::Error Set(std::string_view text) override;
  std::string String() const override { return choice_; }
  // The payload of the current choice.
  int64_t Int() const;
  bool Is(std::string_view v) const { return choice_ == v; }
  // The allowed texts in byte order.
  std::vector<std::string> Allowed() const;

 private:
  friend StringChoose NewStringChoose(std::string def, std::vector<std::string> others);
  friend StringChoose NewStringChooseMap(std::string def, std::map<std::string, int64_t> values);
  std::map<std::string, int64_t, std::less<>> allowed_;
  std::string choice_;
};

// The default and the other allowed texts, all with payload 0.
StringChoose NewStringChoose(std::string def, std::vector<std::string> others);
// Allowed texts and payloads from the map; panics with
// "Invalid StringChoose map default option [<def>]" when the default is not in it.
StringChoose NewStringChooseMap(std::string def, std::map<std::string, int64_t> values);

// A list of texts, set from one comma-separated text (empty items dropped, nothing trimmed).
class StringSlice final : public Value {
 public:
  StringSlice() = default;
  explicit StringSlice(std::vector<std::string> items) : items_(std::move(items)) {}
  // Replaces the whole list. A text without any item leaves the list empty and returns
  // "empty list": a source whose errors are ignored (the environment, the parameter store,
  // the API) can thus empty a list whose default is not empty.
  kit::Error Set(std::string_view text) override;
  std::string String() const override;
  const std::vector<std::string>& Items() const { return items_; }
  bool empty() const { return items_.empty(); }
  size_t size() const { return items_.size(); }

 private:
  std::vector<std::string> items_;
};

// The program's version: its text form is the version itself; it is not settable.
class Version final : public Value {
 public:
  Version() = default;
  explicit Version(std::string v) : v_(std::move(v)) {}
  kit::Error Set(std::string_view) override { return kit::Error("version is not settable"); }
  std::string String() const override { return v_; }

 private:
  std::string v_;
};

// --- template definitions ------------------------------------------------------------------

kit::Error IntegerError(const kit::Error& parse_error);

template <typename T>
kit::Error IntegerValue<T>::Set(std::string_view text) {
  if constexpr (std::is_signed_v<T>) {
    auto r = kit::parse_int(text);
    if (!r.ok()) return IntegerError(r.error());
    if (*r < static_cast<int64_t>(std::numeric_limits<T>::min()) || *r > static_cast<int64_t>(std::numeric_limits<T>::max()))
      return kit::Error(std::string(kRangeError));
    *p_ = static_cast<T>(*r);
  } else {
    auto r = kit::parse_uint(text);
    if (!r.ok()) return IntegerError(r.error());
    if (*r > static_cast<uint64_t>(std::numeric_limits<T>::max())) return kit::Error(std::string(kRangeError));
    *p_ = static_cast<T>(*r);
  }
  return {};
}

}  // namespace qz::config
