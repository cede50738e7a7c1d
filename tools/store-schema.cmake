# Writes the native build's copy of the store's declaration
# (apps/client/src/lib/native/store-schema.json, which the interface imports
# as it stands): a header of constant tables, the message records' structs
# and the statements over them. Run when the build is configured; a change
# to the declaration configures again.
#   tarnwick_store_schema(<declaration.json> <header>)

# `out` gets member `key` of the JSON object `json`, or `default` when absent.
function(_schema_get out json key default)
  string(JSON value ERROR_VARIABLE missing GET "${json}" ${key})
  if(missing)
    set(value "${default}")
  endif()
  set(${out} "${value}" PARENT_SCOPE)
endfunction()

# A declared flag as C++: true or false.
function(_schema_flag out json key)
  _schema_get(value "${json}" ${key} OFF)
  if(value)
    set(${out} true PARENT_SCOPE)
  else()
    set(${out} false PARENT_SCOPE)
  endif()
endfunction()

# A kind's enumerator and the SQL type its columns are declared with.
function(_schema_kind out_enum out_type what kind)
  if(kind STREQUAL "text")
    set(${out_enum} Text PARENT_SCOPE)
    set(${out_type} TEXT PARENT_SCOPE)
  elseif(kind STREQUAL "integer")
    set(${out_enum} Integer PARENT_SCOPE)
    set(${out_type} INTEGER PARENT_SCOPE)
  elseif(kind STREQUAL "integer32")
    set(${out_enum} Integer32 PARENT_SCOPE)
    set(${out_type} INTEGER PARENT_SCOPE)
  elseif(kind STREQUAL "flag")
    set(${out_enum} Flag PARENT_SCOPE)
    set(${out_type} INTEGER PARENT_SCOPE)
  elseif(kind STREQUAL "sealed-blob")
    set(${out_enum} SealedBlob PARENT_SCOPE)
    set(${out_type} BLOB PARENT_SCOPE)
  else()
    _schema_fail("${what}: unknown kind ${kind}")
  endif()
endfunction()

# "deleted_contacts" -> "DeletedContacts".
function(_schema_camel out name)
  string(REPLACE "_" ";" parts "${name}")
  set(camel "")
  foreach(part IN LISTS parts)
    string(SUBSTRING "${part}" 0 1 head)
    string(SUBSTRING "${part}" 1 -1 tail)
    string(TOUPPER "${head}" head)
    string(APPEND camel "${head}${tail}")
  endforeach()
  set(${out} ${camel} PARENT_SCOPE)
endfunction()

function(_schema_fail what)
  message(FATAL_ERROR "store schema: ${what}")
endfunction()

# The C++ type a message field of `kind` is held in; texts as `Text`.
function(_schema_cpp_type out kind)
  if(kind STREQUAL "text")
    set(type Text)
  elseif(kind STREQUAL "integer")
    set(type int64_t)
  elseif(kind STREQUAL "integer32")
    set(type int32_t)
  elseif(kind STREQUAL "flag")
    set(type bool)
  else()
    _schema_fail("a message field cannot be of kind ${kind}")
  endif()
  set(${out} ${type} PARENT_SCOPE)
endfunction()

# The member's initialiser from the column's SQL default.
function(_schema_cpp_default out kind sql_default)
  if(kind STREQUAL "text")
    string(REGEX REPLACE "^'(.*)'$" "\\1" text "${sql_default}")
    if(text STREQUAL "")
      set(init "{}")
    else()
      set(init "{\"${text}\"}")
    endif()
  elseif(kind STREQUAL "flag")
    if(sql_default STREQUAL "" OR sql_default STREQUAL "0")
      set(init " = false")
    else()
      set(init " = true")
    endif()
  elseif(sql_default STREQUAL "")
    set(init " = 0")
  else()
    set(init " = ${sql_default}")
  endif()
  set(${out} "${init}" PARENT_SCOPE)
endfunction()

function(tarnwick_store_schema declaration header)
  file(READ ${declaration} json)
  set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${declaration})

  set(columns_text "")
  set(tables_text "")
  string(JSON table_count LENGTH "${json}" tables)
  math(EXPR last_table "${table_count} - 1")
  foreach(t RANGE ${last_table})
    string(JSON table GET "${json}" tables ${t})
    string(JSON table_name GET "${table}" name)
    _schema_flag(with_contacts "${table}" withContacts)
    _schema_get(ahead_ms "${table}" aheadMs 0)
    _schema_camel(ident ${table_name})
    string(JSON column_count LENGTH "${table}" columns)
    math(EXPR last_column "${column_count} - 1")
    set(entries "")
    set(past_key false)
    foreach(c RANGE ${last_column})
      string(JSON column GET "${table}" columns ${c})
      string(JSON name GET "${column}" name)
      string(JSON kind GET "${column}" kind)
      _schema_get(sql_default "${column}" default "")
      _schema_get(field "${column}" field "")
      _schema_get(payload "${column}" payload "")
      _schema_flag(key "${column}" key)
      foreach(flag identity owner contactSets ownDevice toPeer statusMark rising marksCopy ulid arrivalBound)
        _schema_flag(${flag} "${column}" ${flag})
      endforeach()
      if(key AND past_key)
        _schema_fail("${table_name}.${name}: the key's columns come first")
      elseif(NOT key)
        set(past_key true)
      endif()
      if(contactSets AND (identity OR ownDevice))
        _schema_fail("${table_name}.${name}: a contact cannot set an identity column or one kept among own devices")
      endif()
      if(marksCopy AND NOT ownDevice)
        _schema_fail("${table_name}.${name}: the mark of a contact's copy stays among own devices")
      endif()
      if(owner AND NOT identity)
        _schema_fail("${table_name}.${name}: the column naming whose a row is is one of its identity")
      endif()
      if(toPeer AND ownDevice)
        _schema_fail("${table_name}.${name}: a column kept among own devices does not go to a peer")
      endif()
      _schema_kind(kind_enum sql_type "${table_name}.${name}" ${kind})
      if(payload STREQUAL "required")
        set(payload_enum Required)
      elseif(payload STREQUAL "optional")
        set(payload_enum Optional)
      elseif(payload STREQUAL "")
        set(payload_enum None)
      else()
        _schema_fail("${table_name}.${name}: payload is required or optional, not ${payload}")
      endif()
      if(NOT field STREQUAL "")
        set(member "\",\\\"${field}\\\":\"")
      else()
        set(member "\"\"")
      endif()
      string(APPEND entries
        "    {\"${table_name}\", \"${name}\", \"${table_name}.${name}\", \"${sql_type}\", \"${sql_default}\", Kind::${kind_enum}, ${key},\n"
        "     \"${field}\", ${member}, Payload::${payload_enum}, ${identity}, ${contactSets}, ${ownDevice}, ${toPeer}, ${statusMark},\n"
        "     ${rising}, ${owner}, ${marksCopy}, ${ulid}, ${arrivalBound}},\n")
      if(table_name STREQUAL "messages")
        set(message_column_${c}_name ${name})
        set(message_column_${c}_kind ${kind})
        set(message_column_${c}_default "${sql_default}")
        set(message_column_${c}_payload "${payload}")
        if(NOT field STREQUAL "")
          set(message_field_${field} ${c})
          set(message_column_${c}_field ${field})
        elseif(NOT payload STREQUAL "")
          _schema_fail("messages.${name}: a column the payload holds needs a field")
        endif()
      endif()
    endforeach()
    string(APPEND columns_text "inline constexpr Column k${ident}Columns[] = {\n${entries}};\n\n")
    string(APPEND tables_text "    {\"${table_name}\", k${ident}Columns, ${column_count}, ${with_contacts}, ${ahead_ms}},\n")
    if(table_name STREQUAL "messages")
      set(message_columns ${column_count})
      string(JSON message_record GET "${table}" record)
    endif()
  endforeach()
  if(NOT DEFINED message_columns)
    _schema_fail("no messages table")
  endif()

  # The message record: the payload's fields, then what the database keeps.
  string(JSON record_count LENGTH "${message_record}")
  math(EXPR last_field "${record_count} - 1")
  set(payload_members "")
  set(kept_members "")
  set(payload_visits "")
  set(kept_visits "")
  set(insert_columns "")
  set(insert_values "")
  set(payload_count 0)
  set(required_count 0)
  set(kept_count 0)
  set(listed "")
  foreach(f RANGE ${last_field})
    string(JSON field GET "${message_record}" ${f})
    if(NOT DEFINED message_field_${field})
      _schema_fail("the record's field ${field} is no column's")
    endif()
    set(c ${message_field_${field}})
    list(APPEND listed ${c})
    set(name ${message_column_${c}_name})
    _schema_cpp_type(type ${message_column_${c}_kind})
    _schema_cpp_default(init ${message_column_${c}_kind} "${message_column_${c}_default}")
    set(visit "    f(kMessagesColumns[${c}], r.${name});\n")
    if("${message_column_${c}_payload}" STREQUAL "")
      string(APPEND kept_members "    ${type} ${name}${init};\n")
      string(APPEND kept_visits "${visit}")
      math(EXPR kept_count "${kept_count} + 1")
    else()
      if(kept_count GREATER 0)
        _schema_fail("the record's payload field ${field} comes after a field the payload does not hold")
      endif()
      if(message_column_${c}_payload STREQUAL "required")
        if(NOT required_count EQUAL payload_count)
          _schema_fail("the record's required field ${field} comes after an optional one")
        endif()
        math(EXPR required_count "${required_count} + 1")
      endif()
      math(EXPR payload_count "${payload_count} + 1")
      string(APPEND payload_members "    ${type} ${name}${init};\n")
      string(APPEND payload_visits "${visit}")
      if(insert_columns STREQUAL "")
        set(insert_columns "${name}")
        set(insert_values "?${payload_count}")
      else()
        string(APPEND insert_columns ", ${name}")
        string(APPEND insert_values ", ?${payload_count}")
      endif()
    endif()
  endforeach()
  # The queries read the fields in the table's order.
  set(select_columns "")
  set(read_visits "")
  math(EXPR last_column "${message_columns} - 1")
  foreach(c RANGE ${last_column})
    if(DEFINED message_column_${c}_field AND NOT c IN_LIST listed)
      _schema_fail("the field ${message_column_${c}_field} is missing from the record's order")
    endif()
    if(c IN_LIST listed)
      set(name ${message_column_${c}_name})
      if(select_columns STREQUAL "")
        set(select_columns "${name}")
      else()
        string(APPEND select_columns ", ${name}")
      endif()
      string(APPEND read_visits "    f(kMessagesColumns[${c}], r.${name});\n")
    endif()
  endforeach()

  # The kinds of message records.
  set(kinds_text "")
  string(JSON kind_count LENGTH "${json}" kinds)
  math(EXPR last_kind "${kind_count} - 1")
  foreach(k RANGE ${last_kind})
    string(JSON kind GET "${json}" kinds ${k})
    string(JSON name GET "${kind}" name)
    _schema_get(counted "${kind}" counted "")
    foreach(flag fromContacts resent history givenBack searched)
      _schema_flag(${flag} "${kind}" ${flag})
    endforeach()
    string(APPEND kinds_text "    {\"${name}\", ${fromContacts}, ${resent}, ${history}, ${givenBack}, ${searched}, \"${counted}\"},\n")
  endforeach()

  file(RELATIVE_PATH source ${CMAKE_SOURCE_DIR} ${declaration})
  set(text "// Made from ${source} by tools/store-schema.cmake when the build is\n")
  string(APPEND text "// configured: change the declaration, not this file.\n")
  string(APPEND text [=[
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace store_schema {

// What a column's readers take.
enum class Kind {
    Text,        // TEXT, well-formed UTF-8
    Integer,     // INTEGER, the whole signed 64-bit range
    Integer32,   // INTEGER within a signed 32-bit integer
    Flag,        // INTEGER within 32 bits, read as true when not 0
    SealedBlob,  // BLOB, or the empty TEXT the column defaults to (a row stored in the clear)
};
// Whether db_add_message takes the column.
enum class Payload { None, Required, Optional };

struct Column {
    const char* table;
    const char* name;
    const char* qualified;  // "table.column"
    const char* sql_type;
    const char* sql_default;  // as the schema declares it; "" for none
    Kind kind;
    bool key;
    const char* field;   // its key in the records; "" for none
    const char* member;  // its lead in a record's text: ,"field":
    Payload payload;
    bool identity;      // says whose message it is
    bool contact_sets;  // a contact may change it on a message of its own
    bool own_device;    // stays among the user's own devices
    bool to_peer;       // carried in the record that goes to another peer
    bool status_mark;   // kept in memory as the status marks
    bool rising;        // only ever goes up, through the merge too
    bool owner;         // names whose the row is (an identity column): the user's own when it is the user's peer id
    bool marks_copy;    // names the contact whose copy the row is
    bool ulid;          // holds an id of this system's form (a ULID), whose time is bounded as arrival_bound
    bool arrival_bound; // a time in milliseconds that a row from elsewhere holds at most ahead_ms past its arrival
};

struct Table {
    const char* name;
    const Column* columns;
    size_t count;
    bool with_contacts;  // exchanged with contacts too, not only among own devices
    int64_t ahead_ms;    // how far past its arrival a row from elsewhere may date itself (0: no bound)
    constexpr const Column* begin() const { return columns; }
    constexpr const Column* end() const { return columns + count; }
};

]=])
  string(APPEND text "${columns_text}")
  string(APPEND text "// The replicated tables, in the order replication is enabled on them.\n")
  string(APPEND text "inline constexpr Table kReplicatedTables[] = {\n${tables_text}};\n\n")
  string(APPEND text [=[
struct MessageKind {
    const char* name;
    bool from_contacts;  // a contact may send it
    bool resent;         // an own record goes to its peer until a receipt comes
    bool history;        // given to a contact that asks for its conversation
    bool given_back;     // a contact may give the user's own record back
    bool searched;
    const char* counted;  // the statistics' key for its count; "" for none
};

]=])
  string(APPEND text "inline constexpr MessageKind kMessageKinds[] = {\n${kinds_text}};\n\n")
  string(APPEND text "// The message records' fields: the payload's, then the columns only the database keeps.\n")
  string(APPEND text "inline constexpr size_t kMessagePayloadFields = ${payload_count};\n")
  string(APPEND text "inline constexpr size_t kMessageRequiredFields = ${required_count};\n")
  string(APPEND text "inline constexpr size_t kMessageRowFields = ${record_count};\n")
  string(APPEND text "// The head of every query that reads message records.\n")
  string(APPEND text "inline constexpr const char* kMessageSelect =\n    \"SELECT ${select_columns} FROM messages\";\n")
  string(APPEND text "inline constexpr const char* kMessageInsert =\n    \"INSERT OR IGNORE INTO messages (${insert_columns}) VALUES (${insert_values})\";\n\n")
  string(APPEND text "// The payload's members, named after their columns, with their defaults;\n")
  string(APPEND text "// `Text` holds a text (a string, or a view into a statement's row).\n")
  string(APPEND text "template <class Text>\nstruct MessagePayloadFields {\n${payload_members}};\n\n")
  string(APPEND text "template <class Text>\nstruct MessageKeptFields {\n${kept_members}};\n\n")
  string(APPEND text "// f(column, member) for each field of `r`: the payload's and the kept ones\n")
  string(APPEND text "// in the records' order, or all of them in the order the queries read them.\n")
  string(APPEND text "template <class R, class F>\nvoid each_payload_field(R& r, F&& f) {\n${payload_visits}}\n\n")
  string(APPEND text "template <class R, class F>\nvoid each_kept_field(R& r, F&& f) {\n${kept_visits}}\n\n")
  string(APPEND text "template <class R, class F>\nvoid each_read_field(R& r, F&& f) {\n${read_visits}}\n\n")
  string(APPEND text [=[
constexpr bool same(const char* a, std::string_view b) { return std::string_view(a) == b; }

constexpr const Table* replicated_table(std::string_view name) {
    for (const Table& t : kReplicatedTables)
        if (same(t.name, name)) return &t;
    return nullptr;
}

constexpr const Column* column_of(const Table& t, std::string_view name) {
    for (const Column& c : t)
        if (same(c.name, name)) return &c;
    return nullptr;
}

constexpr const Column* message_column(std::string_view name) { return column_of(*replicated_table("messages"), name); }

constexpr const MessageKind* message_kind(std::string_view name) {
    for (const MessageKind& k : kMessageKinds)
        if (same(k.name, name)) return &k;
    return nullptr;
}

}  // namespace store_schema
]=])
  file(CONFIGURE OUTPUT ${header} CONTENT "${text}" @ONLY)
endfunction()
