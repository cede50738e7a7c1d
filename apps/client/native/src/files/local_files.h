// The local file commands: chunked reads of granted files, writes confined
// to a base directory, listings of granted folders, the save folders and
// the folder of a received file opened on the desktop.
#pragma once

#include "command.h"

#include <optional>
#include <string>
#include <vector>

namespace files::local {

inline constexpr size_t kMaxChunk = 262144;

// The user's home directory, if known.
std::optional<std::string> home_dir();

// read_file_chunk, save_file_chunk, save_file, finish_received_file,
// list_directory, get_downloads_dir, get_default_save_dir,
// open_containing_folder.
std::vector<Command> commands();

}  // namespace files::local
