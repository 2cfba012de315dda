#include "net/save_file_task.hpp"

#include "agent/received_files.hpp"

namespace tovalin {

void save_file_task(Bytes message, std::filesystem::path folder, std::shared_ptr<Host> host) {
  std::optional<ReceivedFile> saved = save_received_file(folder, message);
  message = Bytes();
  if (saved) {
    host->add_file(std::move(*saved));
  } else {
    host->update(change::save_failed());
    // A failure is to be seen as surely as a saved file.
    if (host->app) host->app->show_main_window();
  }
}

}  // namespace tovalin
