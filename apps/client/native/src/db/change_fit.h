// Whether a change made elsewhere puts into a replicated table only what the
// readers of that table take: each key column and the column it writes hold
// the storage class the schema declares, within the range the readers read
// (a flag or a delivery state in 32 bits). A value of another kind would make
// every list that meets its row fail, here and on every device it goes on to.
#pragma once

#include "crdt/change_batch.h"

#include <optional>
#include <string_view>

namespace db::sync {

// The column of the change (one of its key's, or the one it writes) whose
// value does not fit, as "table.column"; none when the change fits. Only the
// columns of the replicated tables are judged: a table or a column not among
// them, a key that does not unpack, a deletion and a row's sentinel are left
// to the extension. A NULL fits no column (all are NOT NULL).
std::optional<std::string_view> unfit_column(const crdt::Change& c);
// Its two halves: the key's column that does not fit, and the written one.
std::optional<std::string_view> unfit_key_column(std::string_view table, std::string_view pk);
std::optional<std::string_view> unfit_value_column(const crdt::Change& c);

}  // namespace db::sync
