// The documented digest examples as a table (flags, settings, input, digest and where it
// matters the truncation mark and the verb), shared by the golden test and the
// differential test against the frozen reference.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "core/digest/digest.h"

namespace qz::digest::golden {

constexpr uint32_t kSql = 0x18;

struct Row {
  uint32_t flags;
  std::string input;
  std::string digest;
  int truncated = -1;  // -1: not checked
  const char* verb = nullptr;
  std::function<void()> setup = nullptr;
};

inline void Triggers() { SetDigestFlagTriggers(static_cast<SqlDigestFlags>(0x2A0), {" from users"}); }
inline void AnyTrigger() { SetDigestFlagTriggers(static_cast<SqlDigestFlags>(0x2A0), {"zzz-never"}); }

inline std::vector<Row> Rows() {
  std::vector<Row> rows = {
      // The scan, statement ends, the finish.
      {kSql, "SELECT  *\n FROM t WHERE a = 1", "select * from t where a=?", 0, "select"},
      {kSql, "select a . b from t", "select a.b from t"},
      {kSql, "select 1 -- note\nfrom t", "select ? from t"},
      {kSql, "select 1-- note\nfrom t", "select ?from t"},
      {kSql, "select a /* x */ , b", "select a , b"},
      {kSql, "select 1;", "select ?", 0},
      {kSql, "select 1; ", "select ?", 0},
      {kSql, "select 1;select 2", "select ?;select ?", 0, "select"},
      {kSql, "SELECT TOP 10 * FROM t WITH (NOLOCK) WHERE id = 5", "select top ? * from t with (nolock) where id=?"},
      {kSql, "EXEC dbo.proc @a = 1, @b = N'x'", "exec dbo.proc @a=?, @b=?", 0, "exec"},
      {kSql, "SELECT CAST(x AS varchar(10)) FROM t", "select cast(x as varchar(?)) from t"},
      {kSql, "UPDATE t SET a = @p0 WHERE id IN (@p1, @p2)", "update t set a=@p? where id in (@p?, @p?)", 0, "update"},
      {kSql, "SELECT * FROM #tmp WHERE d > '2020-01-01' ORDER BY d DESC", "select * from #tmp where d>? order by d desc"},
      {kSql, "SELECT a FROM t1 INNER JOIN t2 ON t1.id = t2.id", "select a from t? inner join t? on t?.id=t?.id"},
      {0x20018, "select 1; select 2", "select ?;...", 1},
      {0x20018, "select 1;", "select ?", 0},
      {kSql, "", "", 0, ""},
      {kSql, "select * from [My  Table]", "select * from [my  table]"},
      {kSql, "select * from [My  Table]", "select * from [my table]", -1, nullptr, AnyTrigger},
      {kSql, "SELECT id, name, email FROM   users WHERE id = 1", "select <columns> from users where id=?", 0, nullptr,
       Triggers},
      {kSql, "SELECT id, name, email FROM   orders WHERE id = 1", "select id, name, email from orders where id=?", 0,
       nullptr, Triggers},
      {kSql, "select a from t where b", "", -1, "select", [] { SetStopwords({""}); }},
      {kSql, "select a from t where b", "select a from", -1, "select", [] { SetStopwords({"from", "where"}); }},

      // Lists, subqueries and repeated groups.
      {kSql, "where id in (1, 2, 3)", "where id in (?)"},
      {kSql, "where x in ('a','b') and y in (null)", "where x in (?) and y in (?)"},
      {kSql, "where x in (col1, col2)", "where x in (col?,col?)"},
      {kSql, "where x in (1, col)", "where x in (col)"},
      {kSql, "where x in (col, 1)", "where x in (col,)"},
      {kSql, "where x in ()", "where x in ()"},
      {kSql, "where x in (@a, @b)", "where x in (@a, @b)"},
      {kSql, "where x in (select id from t)", "where x in (select id from t)"},
      {kSql, "insert into t (a, b) values (1, 'x'), (2, 'y')", "insert into t (a, b) values (?)"},
      {kSql, "insert into t values ()", "insert into t values ()"},
      {kSql, "order by field(id, 3, 1, 2)", "order by field(?)"},
      {kSql, "select * from ( select a from b ) x", "select * from (select a from b) x"},
      {kSql, "select f(1), f(2), f(3), f(4)", "select f(?), f(?)"},
      {kSql, "where (a=1) or (a=2) or (a=3)", "where (a=?) or (a=?)"},
      {0x14, "select array[1,2,3]", "select array[?]"},
      {0x14, "select array[]", "select array[]"},
      {kSql, "select (1) )", "select (?))"},
      // A group repeated right after the first one goes, also when the first begins the digest.
      {kSql, "(a)(a)", "(a)"},
      {kSql, "(a)(a)(a)", "(a)"},
      {kSql, "(a) (a)", "(a) (a)"},
      {kSql, "x(a)(a)", "x(a)"},
      {kSql, "(a)(b)", "(a)(b)"},
      {kSql, "(1),(1),(1)", "(?),(?)"},

      // Statement stripping.
      {0x38, "select id, name, email from users where id = 1", "select <columns> from users where id=?"},
      {0x38, "select a, b from t", "select a, b from t"},
      {0x38, "select 1", "select"},
      {0x38, "select a, b, c, d, e, f", "select <columns>"},
      {0x98, "update t set alpha = 1, beta = 2 where id = 3", "update t set <columns> where id=?"},
      {0x218, "insert into t (a, b) values (1, 2)", "insert into t (...)", 0, "insert"},
      {0x218, "INSERT INTO t SET alpha = 1, beta = 2", "insert into t set <columns>"},
      {0x218, "INSERT INTO t SET a = 1", "insert into t set"},
      {0x40018, "select a from orders o join items i on o.id = i.oid where o.x = 1",
       "select a from <tables: items, orders> where o.x=?"},
      {0x40018, "select a from (select b from c) x where d = 1", "select a from <tables: ...> where d=?"},
      {0x40018, "select a from orders", "select a from orders"},
      {0x400018, "select case when a = 1 then 'x' else 'y' end from t", "select case~end from t"},
      {0x100018, "select a from t where alpha = 1 and beta = 2 order by a", "select a from t where <conditions> order by a"},
      {0x2B8, "explain select alpha, beta, gamma from t", "explain select <columns> from t"},
      {0x2B8, "with x as (select a from t) select alpha, beta, gamma from x",
       "with x as (select a from t) select alpha, beta, gamma from x"},
      {0x38, "select alpha, beta, gamma from x where y in (select p, q, rrrrrrrrrr from z)",
       "select <columns> from x where y in (select <columns> from z)"},
      {0x58, "select alpha, beta, gamma from x where id = 1", "select alpha, beta, gamma from x where id=?"},
      {0x80018, "select a from orders o join items i on o.id = i.oid where o.x = 1",
       "select a from orders o join items i on o.id=i.oid where o.x=?"},

      // Token rules.
      {kSql, "select 'it''s', 'a' 'b'", "select ?, ?"},
      {kSql, "SELECT N'abc'", "select ?"},
      {kSql, "select x'0F', 0x1F, 1.5e-3, .5", "select ?, ?, ?, ?"},
      {kSql, "select t.5", "select t.?"},
      {kSql, "select * from [dbo].[Orders2]", "select * from [dbo].[orders?]"},
      {kSql, "select [a]]b]", "select [a]]b]"},
      {kSql, "where path = 'C:\\' and x = 1", "where path=? and x=?"},
      {kSql, "select @P1, @p2", "select @p?, @p?"},
      {kSql, "exec sp_name @p1 = 1", "exec sp_name @p?=?"},
      {kSql, "a-1", "a-?"},
      {kSql, "1 -1", "? -?"},
      {kSql, "a -1", "a ?"},
      {kSql, "x = -1", "x=?"},
      {kSql, "(a)-1", "(a)?"},
      {kSql, "table1", "table?"},
      {kSql, "abc123", "?"},
      {kSql, "tab1e", "t?"},
      {kSql, "id12", "i?"},
      {kSql, "t_ab1", "t_?"},
      {kSql, "a1", "a?"},
      {kSql, "1xyz", "?xyz"},
      {0x8018, "abc123", "abc?"},
      {kSql, "x = null", "x=?"},
      {kSql, "a is null", "a is null"},
      {kSql, "x=true", "x=?"},
      {kSql, "istrue", "is?"},
      {kSql, "select 0xZZ", "select ?xzz"},

      // Statements after ";" are digested from the rest as if it were moved down.
      {kSql, "select 'a'  ;  select 1", "select ? ; select ?", 0},
      {kSql, "select x from (select 1; select 2) t", "select x from (select ?; select ?) t"},
      // T-SQL strings and names know no backslash escape, only the doubled quote; the
      // other dialects keep theirs: there the literal runs on to the next quote, and "b'"
      // then starts a bit string.
      {kSql, "select 'a\\' from t where x = 'b'", "select ? from t where x=?"},
      {kSql, "select [a\\], 'x' from [b\\]", "select [a\\], ? from [b\\]"},
      {kSql, "select 'it\\''s'", "select ?"},
      {0x0, "select 'a\\' from t where x = 'b'", "select ??"},
      {0x2, "select 'a\\' from t where x = 'b'", "select ??"},
      {0x4, "select 'a\\' from t where x = 'b'", "select ??"},

      // N'..' is one literal under SQL Server (and MySQL) rules, in lists too; elsewhere
      // it stays the word "n" before a literal.
      {kSql, "where x in (N'a', N'b', n'c')", "where x in (?)"},
      {kSql, "where x in (N'a') and y = N'it''s'", "where x in (?) and y=?"},
      {kSql, "where x in (nnn, N'a')", "where x in (nnn,)"},
      {0x2, "where x in (N'a', N'b')", "where x in (?)"},
      {0x4, "where x = N'a'", "where x=n?"},

      // T-SQL block comments nest; other dialects end a comment at its first "*/".
      {kSql, "select a /* x /* password=y */ z */ from t", "select a from t"},
      {kSql, "select a /*/ x */ b", "select a b"},
      {kSql, "select a /**/ b /* /* */ c", "select a b"},
      {0x2, "select a /* x /* y */ z */ from t", "select a z */ from t"},

      // Byte 160 is a blank on its own, never inside a UTF-8 character.
      {kSql, "SELECT * FROM \xd0\xa0\xd0\xb0\xd0\xb1\xd0\xbe\xd1\x87\xd0\xb8\xd0\xb5",
       "select * from \xd0\xa0\xd0\xb0\xd0\xb1\xd0\xbe\xd1\x87\xd0\xb8\xd0\xb5"},
      {kSql, "select x\xa0" "from t", "select x from t"},
      {kSql, "select \xc3\xa0\xa0" "b, \xe8\xa0\xa0\xe9\xa0" "x", "select \xc3\xa0 b, \xe8\xa0\xa0\xe9 x"},

      // Mended: a subquery ends its statement where it stopped, not at the limit, so its
      // markers never outgrow the text it consumed ...
      {0x100018, "select a from t where x = 1 and y = 2 order by (select c from d where e = 1)",
       "select a from t where x=? and y=? order by (select c from d where e=?)"},
      {0x100018, "select a from t where x = 1 and y = 2 order by (select c from d where eeeeeeeeeeee = 1) desc",
       "select a from t where x=? and y=? order by (select c from d where <conditions>) desc"},
      // ... and an IN subquery cut short by a comment gets no ")" over the comment.
      {0x2, "x in(select#", "x in(select"},

      // Decided here: an exponent marker without digits still belongs to the number.
      {kSql, "select 1e", "select ?"},
      {kSql, "select 1e+ x", "select ? x"},
      {0x8018, "select 1e", "select ?"},
      {kSql, "select 1ex", "select ?x"},

      // Table lists across ";": the first statement's tables step runs at its finish,
      // after the next statement was digested in place behind it. The statement end at
      // the ";" moves the condition marks when it replaces the column list, but not the
      // table marks, so the list replaces what then lies under them.
      {0x40020, "select a, b, c, d, e from t1, t2; select 1", "select <columns> from t?, <tables: t?>", 0, "select"},
      {0x40000, "select * from t1, t2; select 1", "select * from <tables: t?>", 0, "select"},
      {0x40000, "select a, b, c, d, e from t1, t2; select 1", "select a, b, c, d, e from <tables: t?>"},
      {0x40020, "select a, b, c, d, e from t1, t2 where x = 1; select 1", "select <columns> from t?, t? where x=?; select"},
  };
  return rows;
}

}  // namespace qz::digest::golden
