// The queries that read a long history in pieces, so that the interface
// holds no more of it than it shows: each conversation's newest messages, a
// conversation's messages before or after an id, the own messages that have
// no receipt yet, and a search of the texts kept in the clear, a slice of
// the history at a time. Each answers in a time that grows with what it
// returns, not with the history, through the indexes made here.
#pragma once

#include "base/result.h"
#include "command.h"
#include "db/sqlite.h"

#include <string_view>
#include <vector>

namespace db::history {

// The indexes the queries read through, made at every open when `messages`
// exists (they are no step of the schema's migrations, and change nothing
// that is replicated). A failure is no reason not to open the profile: the
// queries answer without them, only slower; it is printed and carried on.
void create_indexes(sqlite3* db);

// How many rows of the clear texts one search call looks at, at most.
inline constexpr int kSearchScanRows = 4000;

// Whether `needle` occurs in `text` under the search's folding of case: each
// character lowered as Unicode maps it alone, a final sigma read as sigma and
// the combining dot above left out. It finds at least what a case-blind
// match of the lowered texts finds, so that the interface, which matches
// exactly, loses no result to it.
bool folded_contains(std::string_view text, std::string_view needle);

std::vector<Command> commands();

}  // namespace db::history
