// The embedded web interface: a table of paths and Brotli-compressed bytes,
// generated at build time from the built interface.
#pragma once

#include <cstddef>
#include <optional>
#include <string>

struct AssetEntry {
    const char* path;
    const unsigned char* begin;
    const unsigned char* end;
};

extern const AssetEntry kAssets[];
extern const size_t kAssetCount;

namespace assets {
const AssetEntry* find(const std::string& path);
// The decompressed bytes of an entry; none when the data is corrupt.
std::optional<std::string> decode(const AssetEntry& entry);
// The content type chosen by the file extension.
std::string content_type(const std::string& path);
}  // namespace assets
