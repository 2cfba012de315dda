#pragma once

#include <filesystem>
#include <string_view>
#include <system_error>

namespace tovalin {

// Replaces the file at `path` with `data` so that a reader (or a crash) sees either
// the old content or the new one, whole: a temporary file in the same folder, made
// readable by the owner only, flushed to disk and renamed over `path`. A symbolic
// link at `path` is followed and the file it names is replaced, so the link stays.
// When the folder refuses a new file but the file exists, the file is written in
// place instead (not atomic, but the only way to save there). False on any fault,
// with its cause in `error`; the temporary file is then removed and `path` is left
// as it was.
bool replace_file(const std::filesystem::path& path, std::string_view data,
                  std::error_code* error = nullptr);

// Removes the temporary files of replace_file(path) that a crash left behind. Only
// those untouched for a minute go, so a save of another running copy is not cut
// short. Faults are ignored.
void remove_stale_temporaries(const std::filesystem::path& path);

}  // namespace tovalin
