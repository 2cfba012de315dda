/*
 * Runs a media session against a private Xvfb display and checks what it does end to end. The test
 * sends a pointer move, waits until the clipboard watcher has its baseline, then has xclip take
 * the clipboard. It reads the outgoing channel until both a key frame and the host's clipboard
 * text appear. After the session is dropped, it checks that only the draining thread remains
 * beyond the starting thread count. XclipText forks xclip and feeds it the text through a pipe.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include "agent/media_session.hpp"
#include "platform/clipboard.hpp"
#include "platform/input_injector.hpp"
#include "platform/screen_capture.hpp"
#include "support/thread_count.hpp"
#include "support/xvfb.hpp"

namespace tovalin {
namespace {

using namespace std::chrono_literals;

// `xclip` owning the clipboard with `text` until destroyed; stopped by PID.
class XclipText {
 public:
  explicit XclipText(const std::string& text) {
    int fds[2];
    // If the pipe cannot be made, pid_ stays -1 and the destructor does nothing.
    if (pipe(fds) != 0) return;
    pid_ = fork();
    if (pid_ == 0) {
      close(fds[1]);
      dup2(fds[0], 0);
      int devnull = open("/dev/null", O_WRONLY);
      dup2(devnull, 1);
      dup2(devnull, 2);
      execlp("xclip", "xclip", "-selection", "clipboard", "-i", "-quiet",
             static_cast<char*>(nullptr));
      // Reached only when exec fails; _exit leaves the parent's copied stdio buffers unflushed.
      _exit(127);
    }
    close(fds[0]);
    (void)!write(fds[1], text.data(), text.size());
    // Closing the write end gives xclip end of input, after which it owns the clipboard with the
    // whole text.
    close(fds[1]);
  }
  ~XclipText() {
    if (pid_ > 0) {
      // With -quiet, xclip stays running to serve the selection, so it must be stopped and reaped
      // here.
      kill(pid_, SIGTERM);
      waitpid(pid_, nullptr, 0);
    }
  }

 private:
  pid_t pid_ = -1;
};

TEST(MediaSessionX11, QueuesVideoAndClipboardInjectsInputAndEndsEveryThreadWhenDropped) {
  testing::Xvfb xvfb("1920x1080x24");
  if (!xvfb.ok()) GTEST_SKIP() << "Xvfb is not installed or did not start";
  xvfb.export_display();

  std::string error;
  std::shared_ptr<Clipboard> clipboard = Clipboard::Create(error);
  ASSERT_TRUE(clipboard) << error;
  MediaPlatform platform{ScreenCapture::Create(),
                         [](std::string& e) { return InputInjector::Create(e); }, clipboard};
  ASSERT_TRUE(clipboard->set_text("there before the viewer"));
  auto [tx, rx] = make_channel<Bytes>(OUTGOING_CAPACITY);
  const int before = testing::thread_count();

  std::optional<XclipText> host_copy;
  {
    MediaResult started = start_media(platform, tx);
    ASSERT_TRUE(std::holds_alternative<MediaSession>(started)) << std::get<std::string>(started);
    MediaSession& session = std::get<MediaSession>(started);
    const std::string move = R"({"k":"m","x":0.5,"y":0.5})";
    Bytes msg{T_INPUT};
    msg.insert(msg.end(), move.begin(), move.end());
    session.input.send(msg);

    // A change only counts once the watcher has recorded what was there at the start.
    for (int i = 0; i < 500; ++i) {
      {
        std::lock_guard lk(session.clip->mu);
        // Polls at most 500 times 10 ms, about five seconds, then goes on regardless.
        if (session.clip->last != 0) break;
      }
      std::this_thread::sleep_for(10ms);
    }
    host_copy.emplace("copied on the host");

    bool keyframe = false, text = false;
    const auto end = std::chrono::steady_clock::now() + 15s;
    while (!(keyframe && text) && std::chrono::steady_clock::now() < end) {
      auto m = rx.receive_for(100ms);
      if (!m || m->empty()) continue;
      // A video message longer than 10 bytes with bit 0 of its second byte set counts as a key
      // frame.
      if ((*m)[0] == T_VIDEO && m->size() > 10 && ((*m)[1] & 1)) keyframe = true;
      if ((*m)[0] == T_CLIP_TEXT) {
        EXPECT_EQ(as_text(*m).substr(1), "copied on the host");
        text = true;
      }
    }
    EXPECT_TRUE(keyframe) << "no key frame was queued";
    EXPECT_TRUE(text) << "the host's clipboard change was not queued";
    // The move sent at the start put the pointer at the centre of the 1920x1080 screen.
    EXPECT_NE(testing::run_capture({"xdotool", "getmouselocation"}).find("x:959 y:539 "),
              std::string::npos);
  }
  // The relay session keeps draining its queue after the viewer left.
  std::atomic<bool> draining{true};
  // The lambda takes ownership of rx, so the channel's receiving end outlives the session scope
  // and keeps being emptied while threads are counted.
  std::thread drain([&, r = std::move(rx)]() mutable {
    while (draining) r.receive_for(50ms);
  });
  // The extra thread counted here is the drain thread itself.
  EXPECT_EQ(testing::wait_for_thread_count(before + 1), before + 1) << "a session thread lives on";
  draining = false;
  drain.join();
}

}  // namespace
}  // namespace tovalin
