/*
 * Row helpers shared by the collectors. rowsLoop feeds each row to a callback and stops at the
 * first error, then reports the error and sets the check-in state. RowReader reads one row by
 * column index. Its Opt readers return an empty optional for NULL, while the plain readers turn
 * NULL into a scan error. All of these errors name the column through Bad.
 */
#include "agents/qz-mssql-metrics/collectors/rowsloop.h"

#include <fmt/format.h>

namespace qz::qz_mssql_metrics {

kit::Error rowsLoop(const sql::Rows& rows, logerr::Updater* reporter, checkin::State* state, const RowFunc& fn) {
  kit::Error err;
  for (const sql::Row& row : rows.rows) {
    err = fn(row);
    if (err) break;
  }
  // The reporter sees only failures. The state, when given, gets CondOk with whether the loop
  // succeeded; with no rows, err stays empty.
  if (err && reporter != nullptr) reporter->Update(err);
  if (state != nullptr) state->CondOk(!err);
  return err;
}

kit::Error RowReader::Bad(size_t i, const std::string& what) const {
  // Column names come from the row set when there is one, else from the bare name list. Either can
  // be absent, which leaves the name empty.
  const std::vector<std::string>* cols = rows_ != nullptr ? &rows_->columns : cols_;
  std::string name = (cols != nullptr && i < cols->size()) ? (*cols)[i] : std::string();
  return kit::Error(fmt::format("sql: Scan error on column index {}, name \"{}\": {}", i, name, what));
}

kit::Error RowReader::Expect(size_t n) const {
  if (row_.size() == n) return {};
  return kit::Error(fmt::format("sql: expected {} destination arguments in Scan, not {}", row_.size(), n));
}

kit::Result<std::optional<double>> RowReader::OptFloat(size_t i) const {
  // An index past the row's end gives a scan error instead of reading out of range.
  if (i >= row_.size()) return Bad(i, "no such column");
  auto v = row_[i].AsDouble();
  if (!v.ok()) return Bad(i, "converting to float64: " + v.error().message());
  return *v;
}

kit::Result<double> RowReader::Float(size_t i) const {
  auto v = OptFloat(i);
  if (!v.ok()) return v.error();
  // The plain readers differ from the Opt ones only in rejecting NULL.
  if (!v->has_value()) return Bad(i, "converting NULL to float64 is unsupported");
  return **v;
}

kit::Result<std::optional<int64_t>> RowReader::OptInt(size_t i) const {
  if (i >= row_.size()) return Bad(i, "no such column");
  auto v = row_[i].AsInt();
  if (!v.ok()) return Bad(i, "converting to int64: " + v.error().message());
  return *v;
}

kit::Result<int64_t> RowReader::Int(size_t i) const {
  auto v = OptInt(i);
  if (!v.ok()) return v.error();
  if (!v->has_value()) return Bad(i, "converting NULL to int64 is unsupported");
  return **v;
}

kit::Result<std::optional<std::string>> RowReader::OptText(size_t i) const {
  if (i >= row_.size()) return Bad(i, "no such column");
  return row_[i].AsText();
}

kit::Result<std::string> RowReader::Text(size_t i) const {
  auto v = OptText(i);
  if (!v.ok()) return v.error();
  if (!v->has_value()) return Bad(i, "converting NULL to string is unsupported");
  return **v;
}

}  // namespace qz::qz_mssql_metrics
