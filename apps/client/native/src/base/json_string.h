// A JSON string as every writer in this tree writes one (the commands'
// answers, the discovery node's frames, the benchmarks' line servers): UTF-8
// as it is, the quote, the backslash and the control characters escaped
// (\b \f \n \r \t by name, the others as \u00 and two lower-case hex
// digits), ill-formed UTF-8 repaired to U+FFFD. That is the text nlohmann's
// dump() and Qt's QJsonDocument write.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace json_string {

// The number of leading bytes that a JSON string carries as they are: not
// a quote, a backslash, a control character or a byte of a multi-byte
// sequence (those need an escape or a UTF-8 check). Sixteen at a time.
size_t plain_run(const char* p, size_t n);

// `s` quoted and escaped, appended to `out`.
void write(std::string_view s, std::string& out);

}  // namespace json_string
