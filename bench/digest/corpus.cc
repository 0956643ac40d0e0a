/*
 * Generates SQL Server statement text from a seed for the digest benchmarks. Gen wraps a 64-bit
 * Mersenne Twister and builds statements from random tables, columns, values and WHERE clauses.
 * OltpCorpus and Procedure keep drawing statements from one Gen until a byte target is reached, so
 * their output runs somewhat past the target. WorstCases and GroupShapes use no randomness: they
 * repeat or list fixed units up to a size. Each Gen call consumes draws in sequence, so adding,
 * removing or reordering a call changes every later statement for the same seed.
 */
#include "corpus.h"

#include <fmt/format.h>

#include <random>

namespace qz::digest::bench {

namespace {

class Gen {
 public:
  explicit Gen(uint64_t seed) : rng_(seed) {}
  // Plain modulo reduction of one draw; below must be above zero.
  uint64_t n(uint64_t below) { return rng_() % below; }
  template <typename T>
  const T& pick(const std::vector<T>& v) { return v[n(v.size())]; }

  std::string table() {
    static const std::vector<std::string> t = {"Orders", "OrderLines", "Customers", "Products", "Invoices",
                                               "Shipments", "AuditLog", "Sessions", "Users", "Payments"};
    std::string name = pick(t);
    // Five spellings of one table name, the default covering n(5) == 4; for example a draw of 3
    // followed by n(100) of 7 gives "[Orders7]".
    switch (n(5)) {
      case 0: return "[dbo].[" + name + "]";
      case 1: return "dbo." + name;
      case 2: return "#tmp_" + name;
      case 3: return "[" + name + std::to_string(n(100)) + "]";
      default: return name;
    }
  }
  std::string column() {
    static const std::vector<std::string> c = {"Id", "CustomerId", "OrderDate", "Status", "Amount", "Name",
                                               "Email", "CreatedAt", "UpdatedAt", "Quantity", "Price", "Sku"};
    std::string name = pick(c);
    // One column in four is bracketed.
    return n(4) == 0 ? "[" + name + "]" : name;
  }
  std::string value() {
    // Seven value forms, the default (n(7) == 6) being NULL. Dates take a year of 2000 to 2024, a
    // month of 1 to 12 and a day of 1 to 28, so every generated date exists.
    switch (n(7)) {
      case 0: return std::to_string(n(1000000));
      // The doubled quote is an escaped quote inside the N'' literal, so the value contains a
      // quote.
      case 1: return fmt::format("N'{}'", pick(std::vector<std::string>{"alice", "Bob O''Brien", "ACME Ltd", "x"}));
      case 2: return fmt::format("'{}-{:02}-{:02}'", 2000 + n(25), 1 + n(12), 1 + n(28));
      // Uses a raw 64-bit draw, printed as exactly 16 upper-case hex digits.
      case 3: return fmt::format("0x{:016X}", rng_());
      case 4: return fmt::format("@p{}", n(20));
      case 5: return fmt::format("{}.{}", n(10000), n(100));
      default: return "NULL";
    }
  }
  std::string where() {
    std::string s = column() + " = " + value();
    // Adds zero to two further terms, each with a random AND/OR connector and a random > or =
    // operator.
    for (uint64_t i = n(3); i > 0; i--) s += (n(2) ? " AND " : " OR ") + column() + (n(2) ? " > " : " = ") + value();
    return s;
  }
  std::string inList(size_t count) {
    std::string s = "(";
    // Writes count numbers separated by ", ", with no separator before the first.
    for (size_t i = 0; i < count; i++) s += (i ? ", " : "") + std::to_string(n(100000));
    return s + ")";
  }
  std::string statement() {
    // Ten equally likely cases; cases 0 to 2 share the SELECT TOP form, so it makes up about three
    // statements in ten.
    switch (n(10)) {
      case 0:
      case 1:
      case 2:
        return fmt::format("SELECT TOP ({}) {}, {}, {} FROM {} WITH (NOLOCK) WHERE {} ORDER BY {} DESC", 1 + n(100),
                           column(), column(), column(), table(), where(), column());
      case 3:
        return fmt::format("SELECT o.{}, c.{} FROM {} o INNER JOIN {} c ON o.{} = c.{} WHERE o.{} IN {}", column(),
                           column(), table(), table(), column(), column(), column(), inList(5 + n(200)));
      case 4:
        return fmt::format("UPDATE {} SET {} = {}, {} = {} WHERE {}", table(), column(), value(), column(), value(),
                           where());
      case 5: {
        std::string s = fmt::format("INSERT INTO {} ({}, {}, {}) VALUES ", table(), column(), column(), column());
        // One INSERT in four draws up to 300 rows, the rest 1 to 3 rows; the inner n(4) is drawn
        // before the row count.
        for (uint64_t i = 0, rows = 1 + n(n(4) == 0 ? 300 : 3); i < rows; i++)
          s += (i ? ", (" : "(") + value() + ", " + value() + ", " + value() + ")";
        return s;
      }
      case 6:
        return fmt::format("DELETE FROM {} WHERE {}", table(), where());
      case 7:
        return fmt::format("EXEC dbo.usp_{} @p1 = {}, @p2 = {}, @flag = {}", pick(std::vector<std::string>{
                                                                                  "GetOrder", "SaveCustomer", "Audit"}),
                           value(), value(), n(2));
      case 8:
        return fmt::format(
            "/* app=web route=/api/v{}/orders */ SELECT {} FROM {} WHERE {} IN (SELECT {} FROM {} WHERE {})", n(3),
            column(), table(), column(), column(), table(), where());
      default:
        return fmt::format("SELECT COUNT(*) FROM {} WHERE {} BETWEEN {} AND {}; SELECT @@ROWCOUNT", table(),
                           column(), value(), value());
    }
  }

 private:
  std::mt19937_64 rng_;
};

}  // namespace

// Stops after the statement that brings the total to total_bytes or past it; a total_bytes of zero
// returns an empty vector.
std::vector<std::string> OltpCorpus(uint64_t seed, size_t total_bytes) {
  Gen g(seed);
  std::vector<std::string> out;
  size_t total = 0;
  while (total < total_bytes) {
    out.push_back(g.statement());
    total += out.back().size();
  }
  return out;
}

// Each step is a comment line and one statement; about one step in five is followed by an error
// check. The result can exceed bytes by up to one step plus the closing END.
std::string Procedure(uint64_t seed, size_t bytes) {
  Gen g(seed);
  std::string s = "CREATE PROCEDURE dbo.usp_Big @p1 int, @p2 nvarchar(100) AS\nBEGIN\n  SET NOCOUNT ON;\n";
  while (s.size() < bytes) {
    s += "  -- step " + std::to_string(g.n(1000)) + "\n  ";
    s += g.statement();
    s += ";\n";
    if (g.n(5) == 0) s += "  IF @@ERROR <> 0 BEGIN ROLLBACK TRANSACTION; RETURN 1; END\n";
  }
  return s + "END";
}

std::vector<std::pair<std::string, std::string>> WorstCases(size_t bytes) {
  // Repeats unit and truncates to exactly bytes, which can cut the last unit; for example, "''; "
  // with bytes of 6 gives "''; ''".
  auto fill = [bytes](const std::string& unit) {
    std::string s;
    while (s.size() < bytes) s += unit;
    s.resize(bytes);
    return s;
  };
  return {
      {"semicolons", fill(";")},
      {"shrinking_statements", fill("''; ")},
      {"nested_subqueries", fill("(select ")},
      {"nested_in_subqueries", fill("x in (select ")},
      {"open_parens", fill("(")},
      {"distinct_groups", fill("(a)(b)(aa)(ab)(ba)")},
      {"repeated_groups", fill("f(1), ")},
      {"in_list", "where x in (" + fill("1, ")},
      {"values_list", "insert into t values " + fill("(1, 'x'), ")},
      {"hex_runs", fill("a1b2c3_")},
      {"tags", fill("/* a=b c=d e=f */")},
      {"line_comments", fill("--\n")},
      {"adjacent_strings", fill("'a' ")},
      {"words", fill("abcdefgh ")},
      {"insert_batch", fill("INSERT INTO t (a, b) VALUES (1, 'x');")},
      {"select_groups", fill("(select 1)")},
  };
}

namespace {
// A column name of letters only (digits in names fold to "?", and the groups would repeat).
std::string LetterName(size_t i) {
  // Writes i in base 26 with the least significant letter first: 0 gives "a", 25 gives "z", and 26
  // gives "ab".
  std::string n;
  do {
    n.push_back(static_cast<char>('a' + i % 26));
    i /= 26;
  } while (i > 0);
  return n;
}
}  // namespace

std::vector<std::pair<std::string, std::string>> GroupShapes(size_t bytes) {
  auto list = [bytes](const std::string& head, auto item) {
    std::string s = head;
    // Appends whole items until the length reaches bytes, so the list ends on a complete item and
    // can run past bytes.
    for (size_t i = 0; s.size() < bytes; i++) s += (i ? ", " : "") + item(i);
    return s;
  };
  std::string nested = "select ";
  while (nested.size() * 2 + 1 < bytes) nested += "(";
  // The 7 subtracted is the length of "select ", so opens counts only the parentheses.
  const size_t opens = nested.size() - 7;
  nested += "x";
  nested.append(opens, ')');
  // Two copies of one list, each about half the statement.
  std::string half = "select isnull([a], N'')";
  // Starts at index 1 because column "a" is already in the header, and stops within 40 bytes of
  // half the target.
  for (size_t i = 1; half.size() + 40 < bytes / 2; i++) half += ", isnull([" + LetterName(i) + "], N'')";
  // Drops the leading "select " so that the second copy can follow "union all select" with the
  // same column list.
  const std::string columns = half.substr(7);
  return {
      {"isnull_list", list("select ", [](size_t i) { return "isnull([" + LetterName(i) + "], N'')"; }) + " from t"},
      {"long_common_tails",
       list("select ", [](size_t i) {
         return "coalesce([t].[" + LetterName(i) + "], cast(N'' as nvarchar(max)) collate database_default, N'none')";
       }) + " from t"},
      {"union_of_copies", half + " from t union all select " + columns + " from u"},
      {"deep_nesting", nested},
      {"nested_lists", list("select ", [](size_t i) { return "f(g(h([" + LetterName(i) + "])))"; })},
      {"distinct_between_repeats", list("select ", [](size_t i) { return "(a) + (" + LetterName(i) + ")"; })},
  };
}

}  // namespace qz::digest::bench
