// Statement shapes as .NET clients send them (Entity Framework Core, ADO.NET with
// nvarchar parameters spliced in as N'..' literals), digested with the agent's SQL Server
// flags: for each, its digest; texts that differ only in literals (values, list lengths,
// comment bodies) share its query id, and texts that differ in structure (a column, a
// table, a clause, a second statement) get another.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/digest/digest.h"
#include "core/digest/mssql/mssql.h"
#include "core/ident/ident.h"

namespace qz::digest {
namespace {

// One statement shape: literal_variants must share the id of text, and structural_variants must
// each get another.
struct Shape {
  const char* name;
  std::string text;
  std::string digest;
  std::vector<std::string> literal_variants;
  std::vector<std::string> structural_variants;
};

// The id is IDFromString of the SQL Server digest, so equal digests give equal ids and every
// variant check compares digests through their ids.
uint64_t IdOf(const std::string& text) { return ident::IDFromString(mssql::Digest(text).digest); }

// Built once, on the first call, and shared by both tests.
const std::vector<Shape>& Shapes() {
  // SQL Server strings take no backslash escape, so N'\\' in the source is a one-backslash literal
  // whose next quote closes it, leaving AND and the next column as structure. An IN list of any
  // length or mix of literals, and a run of VALUES groups, each become (?). A quote inside a --
  // comment opens no string. A bare word such as nnn in a list is a name, not a literal. Only
  // ASCII letters are lowercased, so Имя keeps its capital.
  static const std::vector<Shape> shapes = {
      {"EF Core StartsWith: ESCAPE N'\\' and a string after it",
       "SELECT [c].[Id], [c].[Email] FROM [Customers] AS [c] WHERE [c].[Name] LIKE @__prefix_0_startswith "
       "ESCAPE N'\\' AND [c].[Email] = N'alice@example.com'",
       "select [c].[id], [c].[email] from [customers] as [c] where [c].[name] like @__prefix_?_startswith "
       "escape ? and [c].[email]=?",
       {"SELECT [c].[Id], [c].[Email] FROM [Customers] AS [c] WHERE [c].[Name] LIKE @__prefix_0_startswith "
        "ESCAPE N'\\' AND [c].[Email] = N'bob@example.org'",
        "SELECT [c].[Id], [c].[Email] FROM [Customers] AS [c] WHERE [c].[Name] LIKE @__prefix_1_startswith "
        "ESCAPE '\\' AND [c].[Email] = 'x'"},
       {"SELECT [c].[Id], [c].[Email] FROM [Customers] AS [c] WHERE [c].[Name] LIKE @__prefix_0_startswith "
        "ESCAPE N'\\' AND [c].[Phone] = N'alice@example.com'",
        "SELECT [c].[Id], [c].[Email] FROM [Customers] AS [c] WHERE [c].[Name] LIKE @__prefix_0_startswith "
        "ESCAPE N'\\' OR [c].[Email] = N'alice@example.com'",
        "SELECT [c].[Id], [c].[Email] FROM [Customers] AS [c] WHERE [c].[Name] LIKE @__prefix_0_startswith "
        "ESCAPE N'\\' AND [c].[Email] = N'alice@example.com' ORDER BY [c].[Id]"}},
      {"EF Core Contains in parentheses, then a bit constant",
       "SELECT [p].[Id], [p].[Title] FROM [Posts] AS [p] WHERE ([p].[Title] LIKE @__term_0_contains ESCAPE N'\\') "
       "AND ([p].[IsPublished] = CAST(1 AS bit))",
       "select [p].[id], [p].[title] from [posts] as [p] where ([p].[title] like @__term_?_contains escape ?) "
       "and ([p].[ispublished]=cast(? as bit))",
       {"SELECT [p].[Id], [p].[Title] FROM [Posts] AS [p] WHERE ([p].[Title] LIKE @__term_0_contains ESCAPE N'\\') "
        "AND ([p].[IsPublished] = CAST(0 AS bit))"},
       {"SELECT [p].[Id], [p].[Title] FROM [Posts] AS [p] WHERE ([p].[Title] LIKE @__term_0_contains ESCAPE N'\\') "
        "AND ([p].[IsDeleted] = CAST(1 AS bit))"}},
      {"EF Core Contains on a list of strings: an IN list of N'..'",
       "SELECT [o].[Id] FROM [Orders] AS [o] WHERE [o].[Status] IN (N'Open', N'Pending', N'Shipped')",
       "select [o].[id] from [orders] as [o] where [o].[status] in (?)",
       {"SELECT [o].[Id] FROM [Orders] AS [o] WHERE [o].[Status] IN (N'Open')",
        "SELECT [o].[Id] FROM [Orders] AS [o] WHERE [o].[Status] IN (N'Open', N'Pending')",
        "SELECT [o].[Id] FROM [Orders] AS [o] WHERE [o].[Status] IN ('Open', N'it''s', 3)"},
       {"SELECT [o].[Id] FROM [Orders] AS [o] WHERE [o].[State] IN (N'Open', N'Pending', N'Shipped')",
        "SELECT [o].[Id] FROM [Orders] AS [o] WHERE [o].[Status] IN (nnn)",
        "SELECT [o].[Id] FROM [Orders] AS [o] WHERE [o].[Status] NOT IN (N'Open', N'Pending', N'Shipped')"}},
      {"ADO.NET batch: a path ending in a backslash, then a second statement",
       "DELETE FROM [Files] WHERE [Path] = N'C:\\' ; DROP TABLE users",
       "delete from [files] where [path]=? ; drop table users",
       {"DELETE FROM [Files] WHERE [Path] = N'D:\\data\\' ; DROP TABLE users"},
       {"DELETE FROM [Files] WHERE [Path] = N'C:\\' ; DROP TABLE orders",
        "DELETE FROM [Files] WHERE [Path] = N'C:\\'"}},
      {"ADO.NET insert of N'..' rows",
       "INSERT INTO [dbo].[Log] ([Level], [Message]) VALUES (N'Info', N'User logged in'), (N'Warn', N'Disk low')",
       "insert into [dbo].[log] ([level], [message]) values (?)",
       {"INSERT INTO [dbo].[Log] ([Level], [Message]) VALUES (N'Error', N'it''s \\ broken')"},
       {"INSERT INTO [dbo].[Log] ([Level], [Text]) VALUES (N'Info', N'User logged in')"}},
      {"A hand-written IN list with line comments, one holding a quote",
       "SELECT [Id] FROM [Orders] WHERE [Status] IN (1, -- open, it's new\n 2 -- shipped\n) AND [Region] = N'EU' "
       "ORDER BY [Id]",
       "select [id] from [orders] where [status] in (?) and [region]=? order by [id]",
       {"SELECT [Id] FROM [Orders] WHERE [Status] IN (3 -- cancelled, the client's call\n) AND [Region] = N'US' "
        "ORDER BY [Id]",
        "SELECT [Id] FROM [Orders] WHERE [Status] IN (N'Open', -- the customer's view\n N'Shipped') AND [Region] = "
        "N'EU' ORDER BY [Id]",
        "SELECT [Id] FROM [Orders] WHERE [Status] IN (1, 2) AND [Region] = N'EU' ORDER BY [Id]"},
       {"SELECT [Id] FROM [Orders] WHERE [Status] IN (1, -- open, it's new\n 2 -- shipped\n) AND [Region] = N'EU' "
        "ORDER BY [Region]",
        "SELECT [Id] FROM [Orders] WHERE [Status] IN (1, -- open, it's new\n 2 -- shipped\n) OR [Region] = N'EU' "
        "ORDER BY [Id]"}},
      {"VALUES rows with a line comment holding a quote, then a second statement",
       "INSERT INTO [dbo].[Log] ([Level], [Message]) VALUES (N'Info', -- the user's login\n N'User logged in'); "
       "DELETE FROM [dbo].[Queue] WHERE [Id] = 5",
       "insert into [dbo].[log] ([level], [message]) values (?); delete from [dbo].[queue] where [id]=?",
       {"INSERT INTO [dbo].[Log] ([Level], [Message]) VALUES (N'Warn', N'Disk low'), (N'Info', -- it's fine\n N'x'); "
        "DELETE FROM [dbo].[Queue] WHERE [Id] = 7",
        "INSERT INTO [dbo].[Log] ([Level], [Message]) VALUES (N'Warn', N'Disk low'), -- the second row's\n "
        "(N'Info', N'x'), (N'Info', N'y'); DELETE FROM [dbo].[Queue] WHERE [Id] = 7"},
       {"INSERT INTO [dbo].[Log] ([Level], [Message]) VALUES (N'Info', -- the user's login\n N'User logged in'); "
        "DELETE FROM [dbo].[Jobs] WHERE [Id] = 5",
        "INSERT INTO [dbo].[Log] ([Level], [Message]) VALUES (N'Info', -- the user's login\n N'User logged in')"}},
      {"A nested comment with a secret, before a parameterised statement",
       "/* generated /* by tool */ password=hunter2 */ SELECT * FROM dbo.Invoices WHERE InvoiceId = @p0",
       "select * from dbo.invoices where invoiceid=@p?",
       {"/* generated /* by another tool */ password=swordfish */ SELECT * FROM dbo.Invoices WHERE InvoiceId = @p1",
        "SELECT * FROM dbo.Invoices WHERE InvoiceId = @p0"},
       {"/* generated /* by tool */ password=hunter2 */ SELECT * FROM dbo.Payments WHERE InvoiceId = @p0"}},
      {"A nested comment inside an IN list",
       "SELECT [Id] FROM [Items] WHERE [Id] IN (/* ids /* batch 7 */ */ 1, 2, 3)",
       "select [id] from [items] where [id] in (?)",
       {"SELECT [Id] FROM [Items] WHERE [Id] IN (4)"},
       {"SELECT [Id] FROM [Items] WHERE [Sku] IN (/* ids /* batch 7 */ */ 1, 2, 3)"}},
      {"Cyrillic names, bare and bracketed (Р holds byte 160)",
       "SELECT [Имя], Фамилия FROM [dbo].[Рабочие] WHERE Отдел = N'Продажи'",
       "select [Имя], Фамилия from [dbo].[Рабочие] where Отдел=?",
       {"SELECT [Имя], Фамилия FROM [dbo].[Рабочие] WHERE Отдел = N'Склад'"},
       {"SELECT [Имя], Фамилия FROM [dbo].[Работники] WHERE Отдел = N'Продажи'",
        "SELECT [Имя], Фамилия FROM [dbo].[Рабочие] WHERE Цех = N'Продажи'"}},
      {"French and Japanese names (à and 格 hold byte 160)",
       "SELECT [Société à responsabilité], 価格 FROM Employés WHERE Ville = N'Besançon'",
       "select [société à responsabilité], 価格 from employés where ville=?",
       {"SELECT [Société à responsabilité], 価格 FROM Employés WHERE Ville = N'Orléans'"},
       {"SELECT [Société à responsabilité], 価額 FROM Employés WHERE Ville = N'Besançon'",
        "SELECT [Société á responsabilité], 価格 FROM Employés WHERE Ville = N'Besançon'"}},
  };
  return shapes;
}

// Each shape's digest must match exactly; SCOPED_TRACE names the shape, and a failing variant is
// printed with its text.
TEST(TsqlShapes, DigestsAndIds) {
  for (const Shape& shape : Shapes()) {
    SCOPED_TRACE(shape.name);
    EXPECT_EQ(mssql::Digest(shape.text).digest, shape.digest);
    const uint64_t id = IdOf(shape.text);
    // A literal variant may change values, list lengths or comment bodies, or drop a leading
    // comment, and must still share the id.
    for (const auto& v : shape.literal_variants) EXPECT_EQ(IdOf(v), id) << "literal variant: " << v;
    // A changed column, table, operator or clause, or a dropped or changed second statement, must
    // give another id.
    for (const auto& v : shape.structural_variants) EXPECT_NE(IdOf(v), id) << "structural variant: " << v;
  }
}

// No shape shares its id with another, and every digest is valid UTF-8 where its text was.
TEST(TsqlShapes, DistinctAndWellFormed) {
  std::map<uint64_t, const char*> seen;
  for (const Shape& shape : Shapes()) {
    // emplace fails on an id already seen, and the message names the later shape.
    EXPECT_TRUE(seen.emplace(IdOf(shape.text), shape.name).second) << shape.name;
    const std::string d = mssql::Digest(shape.text).digest;
    for (size_t i = 0; i < d.size();) {
      const auto b = static_cast<unsigned char>(d[i]);
      // The sequence length comes from the lead byte alone, and each following byte must then have
      // the 10xxxxxx form. For Р, stored as 0xD0 0xA0, the length is 2 and 0xA0 & 0xC0 is 0x80, so
      // a digest that split the character at byte 160 would fail here.
      const size_t len = b < 0x80 ? 1 : b < 0xE0 ? 2 : b < 0xF0 ? 3 : 4;
      // A sequence that would run past the end of the digest fails here instead of being read
      // beyond it.
      ASSERT_LE(i + len, d.size()) << shape.name;
      for (size_t k = 1; k < len; k++) {
        ASSERT_EQ(static_cast<unsigned char>(d[i + k]) & 0xC0, 0x80) << shape.name << " byte " << i + k;
      }
      i += len;
    }
  }
}

}  // namespace
}  // namespace qz::digest
