#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "platform/sql/pool.h"

namespace qz::sql {
namespace {

// Texts on both sides of the longest one a cell keeps inside itself, with NUL bytes in them.
std::vector<std::string> Texts() {
  std::vector<std::string> out = {"", "a", std::string("x\0y", 3)};
  for (size_t n : {29, 30, 31, 32, 1000}) out.push_back(std::string(n, 'q') + std::string(1, '\0') + "z");
  for (size_t n : {30, 31}) out.push_back(std::string(n, 'r'));
  return out;
}

TEST(Value, TextsKeepEveryByteThroughCopiesAndMoves) {
  for (const auto& t : Texts()) {
    SCOPED_TRACE(t.size());
    for (bool bytes : {false, true}) {
      Value v = bytes ? Value::Bytes(t) : Value::Text(t);
      EXPECT_EQ(v.kind(), bytes ? Value::Kind::Binary : Value::Kind::Text);
      EXPECT_EQ(v.AsText(), t);

      Value copy(v);
      EXPECT_EQ(copy.AsText(), t);
      EXPECT_EQ(copy, v);
      Value moved(std::move(copy));
      EXPECT_EQ(moved.AsText(), t);
      EXPECT_TRUE(copy.is_null());  // NOLINT(bugprone-use-after-move): a moved-from cell is NULL

      // Assignment over every kind of cell, both ways between short and long texts.
      for (const Value& before : {Value(), Value::Int(7), Value::Text("short"), Value::Text(std::string(300, 'L'))}) {
        Value a = before;
        a = v;
        EXPECT_EQ(a, v);
        Value b = before;
        b = Value(v);
        EXPECT_EQ(b, v);
        b = before;
        EXPECT_EQ(b, before);
      }
      Value self = v;
      self = *&self;
      EXPECT_EQ(self.AsText(), t);
    }
  }
}

TEST(Value, NumbersAndNull) {
  std::vector<Value> row = {Value::Int(-9007199254740993), Value::Float(0.1), Value(), Value::Text("12.000")};
  std::vector<Value> copy = row;  // a row copied as a whole, as collectors keep them
  EXPECT_EQ(copy[0].AsInt().value(), -9007199254740993);
  EXPECT_EQ(copy[0].AsText(), "-9007199254740993");
  EXPECT_EQ(copy[1].AsDouble().value(), 0.1);
  EXPECT_EQ(copy[1].AsText(), "0.1");
  EXPECT_FALSE(copy[2].AsText().has_value());
  EXPECT_EQ(copy[3].AsInt().value(), 12);
  EXPECT_FALSE(Value::Int(1) == Value::Float(1));
  EXPECT_FALSE(Value::Text("1") == Value::Bytes("1"));
  EXPECT_FALSE(Value::Bytes("1").AsDouble().ok());
}

}  // namespace
}  // namespace qz::sql
