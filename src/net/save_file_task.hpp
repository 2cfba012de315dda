#pragma once

// Saving a file the viewer sent, and showing the outcome on the host panel.

#include <filesystem>
#include <memory>

#include "common/bytes.hpp"
#include "net/host.hpp"

namespace tovalin {

// Blocking-pool task: saves the message, then lists the file on the host or shows
// the save error there; either way the window "main" is brought forward.
void save_file_task(Bytes message, std::filesystem::path folder, std::shared_ptr<Host> host);

}  // namespace tovalin
