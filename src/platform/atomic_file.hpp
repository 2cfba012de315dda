#pragma once

#include <filesystem>
#include <string_view>

namespace tovalin {

// Replaces the file at `path` with `data` so that a reader (or a crash) sees either
// the old content or the new one, whole: a temporary file in the same folder, made
// readable by the owner only, flushed to disk and renamed over `path`. False on any
// fault; the temporary file is then removed and `path` is left as it was.
bool replace_file(const std::filesystem::path& path, std::string_view data);

}  // namespace tovalin
