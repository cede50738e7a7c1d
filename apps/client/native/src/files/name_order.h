// The order of directory listings: folders first, then by the lower-cased
// name compared byte by byte; equal keys keep the file system's order.
#pragma once

#include <string>
#include <string_view>

namespace files {

// Full Unicode lower-casing of UTF-8 text (invalid input is taken lossily).
std::string lower_case(std::string_view text);

// The same order by a key made once per entry, for long listings.
struct OrderKey {
    bool is_dir;
    std::string lower;  // the lower-cased name
};
OrderKey order_key(bool is_dir, std::string_view name);
bool key_before(const OrderKey& a, const OrderKey& b);

// True when (a_dir, a_name) sorts before (b_dir, b_name).
bool listed_before(bool a_dir, const std::string& a_name, bool b_dir, const std::string& b_name);

}  // namespace files
