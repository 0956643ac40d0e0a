#include <algorithm>
#include <cerrno>
#include <cstdlib>

#include "kit/text.h"
#include "platform/sql/pool.h"

namespace qz::sql {

Value Value::Int(int64_t v) {
  Value x;
  x.kind_ = Kind::Int;
  x.i_ = v;
  return x;
}
Value Value::Float(double v) {
  Value x;
  x.kind_ = Kind::Float;
  x.f_ = v;
  return x;
}
Value Value::Text(std::string v) {
  Value x;
  x.kind_ = Kind::Text;
  x.s_ = std::move(v);
  return x;
}
Value Value::Bytes(std::string v) {
  Value x;
  x.kind_ = Kind::Binary;
  x.s_ = std::move(v);
  return x;
}

bool Value::operator==(const Value& o) const {
  if (kind_ != o.kind_) return false;
  switch (kind_) {
    case Kind::Null: return true;
    case Kind::Int: return i_ == o.i_;
    case Kind::Float: return f_ == o.f_;
    default: return s_ == o.s_;
  }
}

std::optional<std::string> Value::AsText() const {
  switch (kind_) {
    case Kind::Null: return std::nullopt;
    case Kind::Int: return std::to_string(i_);
    case Kind::Float: return kit::format_float(f_);
    default: return s_;
  }
}

kit::Result<std::optional<double>> Value::AsDouble() const {
  switch (kind_) {
    case Kind::Null: return std::optional<double>();
    case Kind::Int: return std::optional<double>(double(i_));
    case Kind::Float: return std::optional<double>(f_);
    case Kind::Binary: return kit::Error("sql: cannot read binary data as a number");
    case Kind::Text: {
      auto v = kit::parse_float(s_);
      if (!v.ok()) return kit::Error("sql: cannot read " + kit::quote(s_) + " as a number");
      return std::optional<double>(*v);
    }
  }
  return kit::Error("sql: unknown value");
}

kit::Result<std::optional<int64_t>> Value::AsInt() const {
  switch (kind_) {
    case Kind::Null: return std::optional<int64_t>();
    case Kind::Int: return std::optional<int64_t>(i_);
    case Kind::Float:
      if (f_ != double(int64_t(f_))) return kit::Error("sql: " + kit::format_float(f_) + " is not an integer");
      return std::optional<int64_t>(int64_t(f_));
    case Kind::Binary: return kit::Error("sql: cannot read binary data as an integer");
    case Kind::Text: {
      // Decimal columns with a zero scale arrive as "123" and, from some views, "123.000".
      std::string_view t = s_;
      auto dot = t.find('.');
      if (dot != std::string_view::npos && t.find_first_not_of('0', dot + 1) == std::string_view::npos) t = t.substr(0, dot);
      errno = 0;
      std::string digits(t);
      char* end = nullptr;
      long long v = std::strtoll(digits.c_str(), &end, 10);
      if (digits.empty() || errno != 0 || *end != '\0') return kit::Error("sql: cannot read " + kit::quote(s_) + " as an integer");
      return std::optional<int64_t>(v);
    }
  }
  return kit::Error("sql: unknown value");
}

std::optional<size_t> Rows::Column(std::string_view name) const {
  auto it = std::find(columns.begin(), columns.end(), name);
  if (it == columns.end()) return std::nullopt;
  return size_t(it - columns.begin());
}

void Cancel::Trigger() {
  // Runs the interrupt under the lock, so that Unregister (and with it the end of the
  // statement and its connection) waits for it.
  std::lock_guard lock(mu_);
  if (fired_.exchange(true)) return;
  if (interrupt_) interrupt_();
}

bool Cancel::Register(std::function<void()> interrupt) {
  std::lock_guard lock(mu_);
  if (fired_) return false;
  interrupt_ = std::move(interrupt);
  return true;
}

void Cancel::Unregister() {
  std::lock_guard lock(mu_);
  interrupt_ = nullptr;
}

std::string ErrorTypeName(const kit::Error& e) {
  if (!e) return "<nil>";
  if (e.code() > 0) return "mssql.Error";
  switch (e.code()) {
    case kUnknownHost:
    case kConnectFailed:
    case kConnectTimeout:
      return "net.OpError";
    default:
      return "sql.Error";
  }
}

}  // namespace qz::sql
