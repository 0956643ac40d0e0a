// The row iteration the SQL tasks share, and the typed reading of cells.
//
// The client hands a statement's rows over as values; reading a cell checks its type here,
// so a row of unexpected shape or type is an error of that row (reported by rowsLoop)
// rather than a wrong number. A NULL is an error wherever the caller needs a value and
// reads as "absent" only through the Opt readers.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "agents/checkin/checkin.h"
#include "core/log/logerr/logerr.h"
#include "kit/error.h"
#include "platform/sql/pool.h"

namespace qz::qz_mssql_metrics {

using RowFunc = std::function<kit::Error(const sql::Row& row)>;

// Calls fn for each row, stopping at the first error. A given reporter gets that error, a
// given state CondOk(no error). Returns the error.
kit::Error rowsLoop(const sql::Rows& rows, logerr::Updater* reporter, checkin::State* state, const RowFunc& fn);

// Reads the cells of one row by index, naming the column in its errors.
class RowReader {
 public:
  RowReader(const sql::Rows& rows, const sql::Row& row) : rows_(&rows), row_(row) {}
  RowReader(const std::vector<std::string>* columns, const sql::Row& row) : rows_(nullptr), cols_(columns), row_(row) {}

  // An error unless the row has exactly n columns.
  kit::Error Expect(size_t n) const;

  kit::Result<double> Float(size_t i) const;
  kit::Result<std::optional<double>> OptFloat(size_t i) const;
  kit::Result<int64_t> Int(size_t i) const;
  kit::Result<std::optional<int64_t>> OptInt(size_t i) const;
  kit::Result<std::string> Text(size_t i) const;
  kit::Result<std::optional<std::string>> OptText(size_t i) const;

 private:
  kit::Error Bad(size_t i, const std::string& what) const;
  const sql::Rows* rows_;
  const std::vector<std::string>* cols_ = nullptr;
  const sql::Row& row_;
};

}  // namespace qz::qz_mssql_metrics
