// One row of the CRDT change feed as it crosses the bridge. Its value goes
// as tagged text ("i:", "r:", "t:", "b:" and the integer, the real, the
// text or the hex of the blob; none for NULL), so that every storage class
// survives JSON; export writes the tags and apply reads them back.
// The export writes its rows straight from the statement, and the apply
// reads them straight into the form the extension merges; the record
// (CrChange) is the rows' form as the feed's rows are read one by one.
#pragma once

#include "command.h"
#include "crdt/change_batch.h"
#include "db/sqlite.h"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace db::sync {

struct CrChange {
    std::string table, pk, cid;
    std::optional<std::string> val;
    int64_t col_version = 0, db_version = 0;
    std::string site_id;
    int64_t cl = 0, seq = 0;
};

// A change as the bridge carries it: an object, or an array of the fields
// in this order. The apply reads it into the form the extension merges: its
// key and site id as the bytes their hex spells (none when it spells none:
// the extension passes the change over), its value as it was tagged.
extern const RecordShape kChangeFields;
Result<crdt::Change> read_change(const Args& fields);
// The same of a change's text as the export's changes come back, an array
// of the fields with strings that need no escapes and plain integers: the
// length of that text, or 0 for a change written any other way (read by
// read_change then). See Args::PlainRecord.
size_t read_plain_change(std::string_view text, crdt::Change& out);
Json to_json(CrChange c);

// The feed's current row, from a query of the feed's nine columns: each
// column checked ("row read failed: {}" is the caller's), as a record and,
// straight from the statement, as the text json_text::write writes for that
// record's to_json (the same keys, the same text; the texts that are not
// UTF-8 repaired alike). The record reads the key as quote([pk]) and the
// site id as hex([site_id]) give them; the text is written from the columns
// as stored, spelled the same. The page's cost of a row is the byte length
// of its table, key, column name, tagged value and site id, plus 100.
Result<CrChange> read_change_row(const sql::Stmt& s);
struct WrittenChange {
    int64_t db_version = 0;
    size_t cost = 0;
};
// Texts that a row needs repaired or tagged, kept from row to row.
struct ChangeTexts {
    std::string table, pk, cid, val, site;
    std::optional<sql::Stmt> spelling;  // quote() and hex() of a key or site id that is no blob
};
Result<WrittenChange> write_change_row(const sql::Stmt& s, std::string& out, ChangeTexts& scratch);
size_t cost_of(const CrChange& c);

// The tagged text of column `i` of the current row.
std::optional<std::string> tagged_value(const sql::Stmt& s, int i);
// The same appended to `out`; false (nothing appended) for NULL.
bool append_tagged(const sql::Stmt& s, int i, std::string& out);
// The value a tagged text was made from; anything else is the text itself.
// A real that reads as NaN is NULL, as SQLite stores it.
crdt::Value value_of_tagged(std::optional<std::string_view> val);
// The shortest fixed-notation text that reads back to the same double.
std::string real_text(double v);

}  // namespace db::sync
