/*
 * Implements the SQL value type, column lookup in a result, the cancel hook for a running
 * statement and the naming of error kinds. A Value keeps its payload in the byte buffer b_.
 * Integers and doubles are memcpy'd into it, and text or bytes of up to kInline bytes sit there
 * too, with their length in len_. Longer text lives in a heap string whose pointer is stored in
 * b_, with len_ set to kOnHeap. Release is the only place that frees that string, and setters and
 * assignments call it before overwriting b_. Copies allocate their own string and moves empty the
 * source, so each heap string has one owner. Cancel pairs a one-shot fired flag with the interrupt
 * registered for the statement in flight.
 */
#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "kit/text.h"
#include "platform/sql/pool.h"

namespace qz::sql {

namespace {
// Access goes through memcpy, so b_ needs no particular alignment for int64_t, double or a
// pointer.
template <typename T>
T LoadFrom(const unsigned char* p) {
  T v;
  std::memcpy(&v, p, sizeof v);
  return v;
}
template <typename T>
void StoreTo(unsigned char* p, T v) {
  std::memcpy(p, &v, sizeof v);
}
}  // namespace

// Frees only when len_ marks the heap form; inline bytes need no freeing. Afterwards the value is
// Null.
void Value::Release() {
  if (len_ == kOnHeap) delete heap();
  len_ = 0;
  kind_ = Kind::Null;
}

void Value::SetInline(const char* p, size_t n, Kind kind) {
  Release();
  // n is at most kInline here, so the cast to uint8_t keeps its value.
  if (n > 0) std::memcpy(b_, p, n);
  len_ = static_cast<uint8_t>(n);
  kind_ = kind;
}

void Value::SetText(const char* p, size_t n, Kind kind) {
  // The heap string is allocated before Release. If the allocation throws, the value is left as it
  // was.
  if (n <= kInline) return SetInline(p, n, kind);
  auto* s = new std::string(p, n);
  Release();
  StoreTo(b_, s);
  len_ = kOnHeap;
  kind_ = kind;
}

// Moves the argument's buffer into the heap string instead of copying its bytes.
void Value::SetText(std::string&& v, Kind kind) {
  if (v.size() <= kInline) return SetInline(v.data(), v.size(), kind);
  auto* s = new std::string(std::move(v));
  Release();
  StoreTo(b_, s);
  len_ = kOnHeap;
  kind_ = kind;
}

// Starts as Null so that SetText's Release has nothing to free. A heap source gets its own copy of
// the string rather than a shared pointer.
Value::Value(const Value& o) : len_(0), kind_(Kind::Null) {
  if (o.len_ == kOnHeap) {
    SetText(o.heap()->data(), o.heap()->size(), o.kind_);
  } else {
    // Inline text, Int and Float are copied by copying b_ whole.
    std::memcpy(b_, o.b_, sizeof b_);
    len_ = o.len_;
    kind_ = o.kind_;
  }
}

// Takes over the buffer, heap pointer included. The source is left Null with len_ 0, so its later
// Release frees nothing.
Value::Value(Value&& o) noexcept : len_(o.len_), kind_(o.kind_) {
  std::memcpy(b_, o.b_, sizeof b_);
  o.len_ = 0;
  o.kind_ = Kind::Null;
}

Value& Value::operator=(const Value& o) {
  if (this == &o) return *this;
  // SetText allocates the copy before releasing the string this value held.
  if (o.len_ == kOnHeap) {
    SetText(o.heap()->data(), o.heap()->size(), o.kind_);
  } else {
    Release();
    std::memcpy(b_, o.b_, sizeof b_);
    len_ = o.len_;
    kind_ = o.kind_;
  }
  return *this;
}

Value& Value::operator=(Value&& o) noexcept {
  if (this == &o) return *this;
  Release();
  std::memcpy(b_, o.b_, sizeof b_);
  len_ = o.len_;
  kind_ = o.kind_;
  o.len_ = 0;
  o.kind_ = Kind::Null;
  return *this;
}

// len_ stays 0; the kind alone tells how to read b_.
Value Value::Int(int64_t v) {
  Value x;
  x.kind_ = Kind::Int;
  StoreTo(x.b_, v);
  return x;
}
Value Value::Float(double v) {
  Value x;
  x.kind_ = Kind::Float;
  StoreTo(x.b_, v);
  return x;
}
Value Value::Text(std::string v) {
  Value x;
  x.SetText(std::move(v), Kind::Text);
  return x;
}
Value Value::Bytes(std::string v) {
  Value x;
  x.SetText(std::move(v), Kind::Binary);
  return x;
}

// Values of different kinds are never equal, so Int 1 and Float 1.0 differ. Floats compare with
// ==, so a NaN is unequal to itself.
bool Value::operator==(const Value& o) const {
  if (kind_ != o.kind_) return false;
  switch (kind_) {
    case Kind::Null: return true;
    case Kind::Int: return LoadFrom<int64_t>(b_) == LoadFrom<int64_t>(o.b_);
    case Kind::Float: return LoadFrom<double>(b_) == LoadFrom<double>(o.b_);
    default: return text() == o.text();
  }
}

std::optional<std::string> Value::AsText() const {
  switch (kind_) {
    case Kind::Null: return std::nullopt;
    case Kind::Int: return std::to_string(LoadFrom<int64_t>(b_));
    case Kind::Float: return kit::format_float(LoadFrom<double>(b_));
    default: return std::string(text());
  }
}

// Null is a success holding an empty optional; only Binary and unparsable text are errors.
kit::Result<std::optional<double>> Value::AsDouble() const {
  switch (kind_) {
    case Kind::Null: return std::optional<double>();
    case Kind::Int: return std::optional<double>(double(LoadFrom<int64_t>(b_)));
    case Kind::Float: return std::optional<double>(LoadFrom<double>(b_));
    case Kind::Binary: return kit::Error("sql: cannot read binary data as a number");
    case Kind::Text: {
      auto v = kit::parse_float(text());
      if (!v.ok()) return kit::Error("sql: cannot read " + kit::quote(text()) + " as a number");
      return std::optional<double>(*v);
    }
  }
  // Reached only if kind_ holds a value outside the enumeration.
  return kit::Error("sql: unknown value");
}

kit::Result<std::optional<int64_t>> Value::AsInt() const {
  switch (kind_) {
    case Kind::Null: return std::optional<int64_t>();
    case Kind::Int: return std::optional<int64_t>(LoadFrom<int64_t>(b_));
    case Kind::Float: {
      const double f = LoadFrom<double>(b_);
      // A Float counts as an integer only when the round trip through int64_t gives the same
      // number: 3.0 gives 3, while 3.5 is an error.
      if (f != double(int64_t(f))) return kit::Error("sql: " + kit::format_float(f) + " is not an integer");
      return std::optional<int64_t>(int64_t(f));
    }
    case Kind::Binary: return kit::Error("sql: cannot read binary data as an integer");
    case Kind::Text: {
      // Decimal columns with a zero scale arrive as "123" and, from some views, "123.000".
      std::string_view t = text();
      auto dot = t.find('.');
      // Drops a fractional part made only of zeros: "123.000" and "123." become "123", but "123.5"
      // is kept whole and fails below.
      if (dot != std::string_view::npos && t.find_first_not_of('0', dot + 1) == std::string_view::npos) t = t.substr(0, dot);
      // errno is cleared so that an ERANGE from strtoll marks an out-of-range number. The empty
      // check catches "" and ".000", and *end catches trailing characters.
      errno = 0;
      std::string digits(t);
      char* end = nullptr;
      long long v = std::strtoll(digits.c_str(), &end, 10);
      if (digits.empty() || errno != 0 || *end != '\0') {
        return kit::Error("sql: cannot read " + kit::quote(text()) + " as an integer");
      }
      return std::optional<int64_t>(v);
    }
  }
  return kit::Error("sql: unknown value");
}

// Linear search; when column names repeat, the first one's index is returned.
std::optional<size_t> Rows::Column(std::string_view name) const {
  auto it = std::find(columns.begin(), columns.end(), name);
  if (it == columns.end()) return std::nullopt;
  return size_t(it - columns.begin());
}

void Cancel::Trigger() {
  // Runs the interrupt under the lock, so that Unregister (and with it the end of the
  // statement and its connection) waits for it.
  std::lock_guard lock(mu_);
  // exchange makes Trigger one-shot: only the first call runs the interrupt.
  if (fired_.exchange(true)) return;
  if (interrupt_) interrupt_();
}

bool Cancel::Register(std::function<void()> interrupt) {
  std::lock_guard lock(mu_);
  // Once fired, registration is refused, so the caller learns the statement was cancelled before
  // its interrupt was in place.
  if (fired_) return false;
  interrupt_ = std::move(interrupt);
  return true;
}

void Cancel::Unregister() {
  std::lock_guard lock(mu_);
  // Clearing under the lock means a Trigger that comes afterwards finds no interrupt to run.
  interrupt_ = nullptr;
}

std::string ErrorTypeName(const kit::Error& e) {
  if (!e) return "<nil>";
  // Positive codes get the server-error name. The three connection codes map to the network-error
  // name, and every other code to the generic one.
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
