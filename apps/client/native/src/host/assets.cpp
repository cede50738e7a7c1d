/*
 * Finds embedded interface files by exact path, unpacks their Brotli bytes into memory and derives
 * a content type from the extension. A caller looks up an entry first and passes it to decode,
 * while content_type needs only the path. Nothing is cached, so each decode unpacks the data
 * again.
 */
#include "host/assets.h"

#include <brotli/decode.h>

#include <cstring>
#include <map>

namespace assets {

const AssetEntry* find(const std::string& path) {
    for (size_t i = 0; i < kAssetCount; ++i)
        if (path == kAssets[i].path) return &kAssets[i];
    return nullptr;
}

std::optional<std::string> decode(const AssetEntry& entry) {
    BrotliDecoderState* st = BrotliDecoderCreateInstance(nullptr, nullptr, nullptr);
    if (!st) return std::nullopt;
    std::string out;
    size_t avail_in = static_cast<size_t>(entry.end - entry.begin);
    const uint8_t* next_in = entry.begin;
    BrotliDecoderResult r = BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT;
    char buf[65536];
    // Each pass offers the whole 64 KiB buffer and appends only the part that was filled, so
    // 150,000 bytes take at least three passes. All input is supplied up front: a decoder asking
    // for more means truncated data, which ends the loop and fails below.
    while (r == BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT) {
        size_t avail_out = sizeof buf;
        uint8_t* next_out = reinterpret_cast<uint8_t*>(buf);
        r = BrotliDecoderDecompressStream(st, &avail_in, &next_in, &avail_out, &next_out, nullptr);
        out.append(buf, sizeof buf - avail_out);
    }
    BrotliDecoderDestroyInstance(st);
    if (r != BROTLI_DECODER_RESULT_SUCCESS) return std::nullopt;
    return out;
}

std::string content_type(const std::string& path) {
    static const std::map<std::string, std::string> types = {
        {"html", "text/html"},       {"js", "text/javascript"},   {"mjs", "text/javascript"},
        {"css", "text/css"},         {"json", "application/json"}, {"png", "image/png"},
        {"jpg", "image/jpeg"},       {"jpeg", "image/jpeg"},      {"svg", "image/svg+xml"},
        {"ico", "image/x-icon"},     {"webp", "image/webp"},      {"woff2", "font/woff2"},
        {"woff", "font/woff"},       {"ttf", "font/ttf"},         {"mp3", "audio/mpeg"},
        {"wav", "audio/wav"},        {"ogg", "audio/ogg"},        {"md", "text/markdown"},
        {"txt", "text/plain"},       {"wasm", "application/wasm"}, {"map", "application/json"},
    };
    auto dot = path.rfind('.');
    auto slash = path.rfind('/');
    // A dot before the last slash belongs to a directory: in "v1.2/readme" the dot is at 2 and the
    // slash at 4, so there is no extension.
    if (dot == std::string::npos || (slash != std::string::npos && dot < slash)) return "application/octet-stream";
    // The match is case-sensitive, so "PNG" gets the fallback type.
    auto it = types.find(path.substr(dot + 1));
    return it == types.end() ? "application/octet-stream" : it->second;
}

}  // namespace assets
