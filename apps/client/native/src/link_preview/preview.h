// The link-preview command: a page's title, description, site name and one
// image (inlined as a data URL), fetched through the guarded fetcher only.
#pragma once

#include "command.h"
#include "link_preview/fetch.h"

#include <cstddef>
#include <optional>
#include <string>
#include <vector>

namespace link_preview {

constexpr std::size_t PREVIEW_PAGE_LIMIT = 524'288;
constexpr std::size_t PREVIEW_IMAGE_LIMIT = 3'145'728;
// Previews fetched at the same time; further calls wait for a free slot.
constexpr std::ptrdiff_t kConcurrentPreviews = 4;

struct LinkPreview {
    std::string url;
    std::optional<std::string> title;
    std::optional<std::string> description;
    std::optional<std::string> image_data_url;
    std::optional<std::string> site_name;
};

Json to_json(const LinkPreview& p);

// The image at `image_url` as "data:{mime};base64,{body}" when it is a
// raster image; nothing on any failure.
std::optional<std::string> fetch_image_data_url(const std::string& image_url,
                                                const FetchOptions& options = default_fetch_options());

// The whole preview of `url`; blocks the calling worker thread.
Result<LinkPreview> fetch_preview(const std::string& url,
                                                      const FetchOptions& options = default_fetch_options());

// The command group: `fetch_link_preview` (asynchronous).
std::vector<Command> commands();

}  // namespace link_preview
