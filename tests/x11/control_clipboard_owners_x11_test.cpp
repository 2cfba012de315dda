// How the clipboard's users treat the other programs that own the clipboard: what they
// ask them and how often, while the owner stays, changes, or does not answer.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <thread>

#include "agent/clipboard_sync.hpp"
#include "agent/clipboard_watcher.hpp"
#include "clipboard_x11_fixture.hpp"

namespace tovalin::clip_test {
namespace {

// The agent's watcher over the fixture's clipboard, with a queue of its own.
class Watcher {
 public:
  // The channel's receiver stays in the watcher, and its sender, the guard and the stop flag go to
  // the watch_clipboard thread.
  explicit Watcher(std::shared_ptr<Clipboard> clipboard) {
    auto [tx, rx] = make_channel<Bytes>(OUTGOING_CAPACITY);
    rx_.emplace(std::move(rx));
    thread_ = std::thread(watch_clipboard, std::move(clipboard), guard_, stop_, std::move(tx));
    // Its first look is over once the guard has a generation.
    for (int i = 0; i < 1000; ++i) {
      {
        std::lock_guard lk(guard_->mu);
        if (guard_->generation != 0) break;
      }
      std::this_thread::sleep_for(10ms);
    }
  }
  // The stop flag is set before the join, since the thread only returns once it sees the flag.
  ~Watcher() {
    stop_->store(true);
    thread_.join();
  }
  // Waits up to the limit for the next message, 20 s unless given, and returns nothing on timeout.
  std::optional<Bytes> next(std::chrono::milliseconds limit = 20s) { return rx_->receive_for(limit); }
  std::shared_ptr<ClipGuard> guard() const { return guard_; }

 private:
  std::shared_ptr<ClipGuard> guard_ = std::make_shared<ClipGuard>();
  SharedFlag stop_ = make_flag(false);
  std::optional<Receiver<Bytes>> rx_;
  std::thread thread_;
};

// Builds the message the watcher should send for a text copy: T_CLIP_TEXT followed by the text's
// bytes, so "ab" becomes {T_CLIP_TEXT, 'a', 'b'}. The fill value only survives in byte 0.
Bytes text_message(std::string_view text) {
  Bytes m(text.size() + 1, T_CLIP_TEXT);
  std::copy(text.begin(), text.end(), m.begin() + 1);
  return m;
}

TEST_F(ClipboardX11, AnOwnerThatNeverAnswersIsAskedAgainOnlyWhenItsRetryIsDue) {
  SilentOwner stuck;
  ASSERT_TRUE(stuck.ok());
  // The owner never replies, so both reads fail. `before` counts the requests those reads left
  // behind.
  EXPECT_FALSE(clipboard_->get_text(MAX_TEXT));
  EXPECT_FALSE(clipboard_->get_png(MAX_PNG));
  const int before = stuck.requests();

  ClipGuard guard;
  const auto start = std::chrono::steady_clock::now();
  // A poll at time start may ask the owner once, for its targets, and records no hash (last stays
  // 0).
  EXPECT_FALSE(poll_clip(*clipboard_, guard, start));
  const auto took = std::chrono::steady_clock::now() - start;
  EXPECT_EQ(guard.last, 0u);
  EXPECT_EQ(stuck.requests() - before, 1) << "one look at its targets, then no more";
  std::printf("a poll of an owner that never answers: %lld ms\n",
              static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(took).count()));
  // Further polls at the same time send nothing. A poll CLIP_RETRY_DELAY later sends one request,
  // and a new ownership with copy_again sends one more even at that same time.
  for (int i = 0; i < 3; ++i) EXPECT_FALSE(poll_clip(*clipboard_, guard, start));
  EXPECT_EQ(stuck.requests() - before, 1) << "asked again before its retry was due";
  EXPECT_FALSE(poll_clip(*clipboard_, guard, start + CLIP_RETRY_DELAY));
  EXPECT_EQ(stuck.requests() - before, 2) << "not asked again when its retry was due";
  stuck.copy_again();
  EXPECT_FALSE(poll_clip(*clipboard_, guard, start + CLIP_RETRY_DELAY));
  EXPECT_EQ(stuck.requests() - before, 3) << "not asked after it copied again";

  // The agent can still take the clipboard over from the silent owner, and xclip reads the new
  // text back.
  EXPECT_TRUE(clipboard_->set_text("taken back"));
  EXPECT_EQ(xclip_out("UTF8_STRING"), "taken back");
}

TEST_F(ClipboardX11, AnUnchangedImageIsReadOnceWhileTheWatcherRuns) {
  const Bytes png = *encode_png(RgbaImage{Bytes(64 * 64 * 4, 0x7f), 64, 64});
  // The PNG is served in one property, since its size is the total and it stays under the default
  // 256 KiB piece.
  ScriptedOwner owner({.target = "image/png", .total = png.size(), .data = png});
  ASSERT_TRUE(owner.owned());
  Watcher watcher(clipboard_);

  // Over 10 s of watching, content that has not changed is converted only once.
  std::this_thread::sleep_for(10s);
  EXPECT_EQ(owner.conversions(), 1) << "unchanged content asked for again";
  // A new ownership makes the watcher convert again, but content identical to what it already sent
  // is not sent a second time.
  owner.copy_again();
  const auto end = std::chrono::steady_clock::now() + 10s;
  while (owner.conversions() < 2 && std::chrono::steady_clock::now() < end) {
    std::this_thread::sleep_for(20ms);
  }
  EXPECT_EQ(owner.conversions(), 2) << "the same content copied again was not read";
  EXPECT_FALSE(watcher.next(3 * CLIP_POLL_INTERVAL)) << "the same content was sent again";
}

TEST_F(ClipboardX11, EveryCopyOfATkProgramReachesTheViewer) {
  TkOwner tk;
  ASSERT_TRUE(tk.ready()) << "wish did not start";
  Watcher watcher(clipboard_);
  // Tk keeps the clipboard across these copies, so only the content changes. Each copy starts 3 s
  // after the one before.
  for (const char* text : {"first copy", "second copy", "third copy"}) {
    const auto copied = std::chrono::steady_clock::now();
    ASSERT_TRUE(tk.copy(text));
    EXPECT_EQ(watcher.next(), text_message(text));
    std::this_thread::sleep_until(copied + 3s);
  }
  EXPECT_FALSE(watcher.next(3 * CLIP_POLL_INTERVAL)) << "a copy was sent twice";
}

TEST_F(ClipboardX11, ACopyArrivesWhenItsOwnerDoesNotAnswerForAWhile) {
  constexpr auto BUSY = 2s;
  Watcher watcher(clipboard_);
  {
    TkOwner tk;
    ASSERT_TRUE(tk.ready()) << "wish did not start";
    // The Tk owner copies and then stops answering for BUSY. The watcher must still deliver the
    // text once the owner resumes.
    ASSERT_TRUE(tk.copy_and_stop("copied, then busy"));
    std::this_thread::sleep_for(BUSY);
    tk.resume();
    EXPECT_EQ(watcher.next(), text_message("copied, then busy"));
  }
  // The GTK owner likewise stops after copying a 1920x1080 image. The message must be T_CLIP_PNG
  // followed by a PNG of that size.
  GtkImageOwner gtk(1920, 1080, true);
  ASSERT_TRUE(gtk.ready()) << "the GTK owner did not start";
  std::this_thread::sleep_for(BUSY);
  gtk.resume();
  std::optional<Bytes> got = watcher.next();
  ASSERT_TRUE(got) << "the image never came";
  ASSERT_EQ((*got)[0], T_CLIP_PNG);
  std::optional<RgbaImage> image = decode_png(std::span(*got).subspan(1));
  ASSERT_TRUE(image);
  EXPECT_EQ(image->width, 1920u);
  EXPECT_EQ(image->height, 1080u);
}

TEST_F(ClipboardX11, WatcherSendsHostChangesButNotWhatTheViewerWrote) {
  Watcher watcher(clipboard_);
  // Text written on the viewer's behalf reaches the X clipboard, and the watcher does not send it
  // back.
  remote_clip_task(*clipboard_, watcher.guard(), Bytes{T_CLIP_TEXT, 'v', 'i', 'e', 'w'});
  EXPECT_EQ(xclip_out("UTF8_STRING"), "view");
  EXPECT_FALSE(watcher.next(3 * CLIP_POLL_INTERVAL)) << "sent back what the viewer wrote";

  // A real host copy through xclip must still come through within 10 s.
  XclipOwner owner(write_file("host.txt", "host"), "UTF8_STRING");
  EXPECT_EQ(watcher.next(10s), text_message("host"));
}

}  // namespace
}  // namespace tovalin::clip_test
