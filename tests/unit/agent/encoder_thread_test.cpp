/*
 * Drives encoder_thread on a separate thread through Session. Frames go in by publishing to a
 * FrameSlot. Encoded messages come out of a channel and are parsed into a type, flags, a
 * big-endian microsecond timestamp and an H.264 access unit. A test decoder checks that key
 * messages begin with SPS, PPS and IDR, and that decoded pictures come close to the BGRA input
 * after colour conversion. The stop and keyframe flags are shared with the thread, and Session's
 * destructor sets stop and waits. EncodePacer and video_timestamp are checked on their own with a
 * fake clock and fixed durations.
 */
#include "agent/encoder_thread.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <future>
#include <mutex>
#include <thread>
#include <vector>

#include "agent/colour.hpp"
#include "support/h264_check.hpp"

namespace tovalin {
namespace {

using namespace std::chrono_literals;
using testing::DecodedPicture;
using testing::H264Decoder;
using testing::nal_types;

// A picture with structure in both directions, so that a skewed crop or swapped planes show.
Bytes test_picture(std::size_t w, std::size_t h, int variant = 0) {
  Bytes px(w * h * 4);
  for (std::size_t y = 0; y < h; ++y) {
    for (std::size_t x = 0; x < w; ++x) {
      std::uint8_t* p = &px[(y * w + x) * 4];
      // 16-pixel checks sit on gradients in x and y, so shifted, cropped or swapped output
      // differs. variant changes only the red of the checks, giving a new frame of similar
      // content.
      const bool block = ((x / 16) + (y / 16)) % 2 == 0;
      p[0] = static_cast<std::uint8_t>(block ? 220 : (x * 255) / w);
      p[1] = static_cast<std::uint8_t>((y * 255) / h);
      p[2] = static_cast<std::uint8_t>(block ? 40 + variant * 7 : 200);
      p[3] = 255;
    }
  }
  return px;
}

std::shared_ptr<const CapturedFrame> frame_of(Bytes px, std::size_t w, std::size_t h,
                                              std::uint64_t seq) {
  auto f = std::make_shared<CapturedFrame>();
  f->data = std::move(px);
  f->width = w;
  f->height = h;
  f->seq = seq;
  return f;
}

struct VideoMessage {
  std::uint8_t type = 0;
  std::uint8_t flags = 0;
  std::uint64_t micros = 0;
  Bytes au;
};

VideoMessage parse(const Bytes& m) {
  VideoMessage v;
  // A message shorter than the header parses as type 0, which fails the type checks.
  if (m.size() < VIDEO_HEADER_SIZE) return v;
  v.type = m[0];
  v.flags = m[1];
  // Bytes 2 to 9 hold the timestamp, most significant byte first.
  for (int i = 0; i < 8; ++i) v.micros = (v.micros << 8) | m[2 + i];
  v.au.assign(m.begin() + VIDEO_HEADER_SIZE, m.end());
  return v;
}

bool is_idr(const VideoMessage& m) {
  const auto t = nal_types(m.au.data(), m.au.size());
  return t.size() >= 3 && t[0] == testing::NAL_SPS && t[1] == testing::NAL_PPS &&
         t[2] == testing::NAL_IDR;
}

// One encoder thread on its own thread, with a short interval unless told otherwise.
struct Session {
  explicit Session(std::size_t capacity = OUTGOING_CAPACITY, EncoderOptions options = {1ms},
                   bool keyframe_at_start = false)
      : stop(make_flag(false)), keyframe(make_flag(keyframe_at_start)) {
    // The capacity bounds how many messages wait in the queue; tests read the count with
    // out.size().
    auto [tx, rx] = make_channel<Bytes>(capacity);
    out = std::move(rx);
    started = std::chrono::steady_clock::now();
    // The thread reaches this Session's flags and slot through this. The Session must therefore
    // stay in place until done is ready.
    done = std::async(std::launch::async, [this, tx = std::move(tx), options]() mutable {
      encoder_thread(stop, keyframe, slot, std::move(tx), options);
    });
  }
  ~Session() {
    // Without setting stop first, the wait would not return.
    stop->store(true);
    done.wait();
  }
  std::optional<VideoMessage> next(std::chrono::milliseconds wait = 5s) {
    auto m = out.receive_for(wait);
    if (!m) return std::nullopt;
    return parse(*m);
  }

  SharedFlag stop, keyframe;
  FrameSlot slot;
  Receiver<Bytes> out;
  std::chrono::steady_clock::time_point started;
  std::future<void> done;
};

void expect_close(const DecodedPicture& got, const Bytes& bgra, std::size_t w, std::size_t h) {
  ASSERT_EQ(got.width, static_cast<int>(w));
  ASSERT_EQ(got.height, static_cast<int>(h));
  std::vector<std::uint8_t> y(w * h), u(w * h / 4), v(w * h / 4);
  // The expected picture is the input run through the plain converter. Each decoded plane must
  // keep a mean difference under 2 and a largest difference under 48, leaving room for lossy
  // coding.
  bgra_to_i420_plain(bgra.data(), w, h, {y.data(), u.data(), v.data()});
  for (const auto& [name, a, b] :
       {std::tuple{"Y", &got.y, &y}, std::tuple{"U", &got.u, &u}, std::tuple{"V", &got.v, &v}}) {
    const auto d = testing::plane_diff(*a, *b);
    EXPECT_LT(d.mean, 2.0) << name;
    EXPECT_LT(d.max, 48) << name;
  }
}

TEST(EncoderThread, FirstMessageIsAKeyFrameThatDecodesToThePicture) {
  const auto before = std::chrono::steady_clock::now();
  Session s;  // keyframe false: the first message is forced by its count alone
  const Bytes px = test_picture(320, 240);
  s.slot.publish(frame_of(px, 320, 240, 1));
  auto m = s.next();
  const auto after = std::chrono::steady_clock::now();
  ASSERT_TRUE(m);
  EXPECT_EQ(m->type, T_VIDEO);
  EXPECT_EQ(m->flags, VIDEO_FLAG_KEY);
  EXPECT_TRUE(is_idr(*m));
  // The timestamp is positive and no larger than the time elapsed since just before the Session
  // was created. So it is measured from a point no earlier than that.
  EXPECT_GT(m->micros, 0u);
  EXPECT_LE(m->micros,
            static_cast<std::uint64_t>(
                std::chrono::duration_cast<std::chrono::microseconds>(after - before).count()));
  H264Decoder dec;
  auto pic = dec.decode(m->au.data(), m->au.size());
  ASSERT_TRUE(pic);
  expect_close(*pic, px, 320, 240);

  // The next new frame is a P frame with a later timestamp.
  const Bytes px2 = test_picture(320, 240, 1);
  s.slot.publish(frame_of(px2, 320, 240, 2));
  auto p = s.next();
  ASSERT_TRUE(p);
  EXPECT_EQ(p->flags, 0);
  // The same decoder instance is used, so the P frame decodes against the key frame before it.
  EXPECT_GT(p->micros, m->micros);
  auto pic2 = dec.decode(p->au.data(), p->au.size());
  ASSERT_TRUE(pic2);
  expect_close(*pic2, px2, 320, 240);
}

TEST(EncoderThread, OddSizesAreCroppedToEvenOnes) {
  struct Case {
    std::size_t w, h, want_w, want_h;
  };
  // An odd width or height loses its last column or row: 1279 x 719 becomes 1278 x 718.
  for (const Case c : {Case{1280, 720, 1280, 720}, Case{1279, 719, 1278, 718},
                       Case{641, 480, 640, 480}, Case{640, 481, 640, 480}}) {
    SCOPED_TRACE(std::to_string(c.w) + "x" + std::to_string(c.h));
    Session s;
    const Bytes px = test_picture(c.w, c.h);
    s.slot.publish(frame_of(px, c.w, c.h, 1));
    auto m = s.next();
    ASSERT_TRUE(m);
    H264Decoder dec;
    auto pic = dec.decode(m->au.data(), m->au.size());
    ASSERT_TRUE(pic);
    Bytes cropped;
    for (std::size_t y = 0; y < c.want_h; ++y) {
      // Rows are taken at the source stride c.w, keeping the top-left want_w x want_h area.
      cropped.insert(cropped.end(), px.begin() + y * c.w * 4,
                     px.begin() + y * c.w * 4 + c.want_w * 4);
    }
    expect_close(*pic, cropped, c.want_w, c.want_h);
  }
}

TEST(EncoderThread, ASizeChangeStartsANewStreamWithAnIdrFrame) {
  Session s;
  H264Decoder dec;
  s.slot.publish(frame_of(test_picture(320, 240), 320, 240, 1));
  auto first = s.next();
  ASSERT_TRUE(first);
  ASSERT_TRUE(dec.decode(first->au.data(), first->au.size()));
  s.slot.publish(frame_of(test_picture(320, 240, 1), 320, 240, 2));
  auto p = s.next();
  ASSERT_TRUE(p);
  EXPECT_EQ(p->flags, 0);
  ASSERT_TRUE(dec.decode(p->au.data(), p->au.size()));

  const Bytes big = test_picture(640, 360);
  // A 640 x 360 frame after two 320 x 240 ones must start over with a key IDR that the same
  // decoder accepts.
  s.slot.publish(frame_of(big, 640, 360, 3));
  auto m = s.next();
  ASSERT_TRUE(m);
  EXPECT_EQ(m->flags, VIDEO_FLAG_KEY);
  EXPECT_TRUE(is_idr(*m));
  auto pic = dec.decode(m->au.data(), m->au.size());
  ASSERT_TRUE(pic);
  expect_close(*pic, big, 640, 360);
}

TEST(EncoderThread, AnUnchangedFrameIsSentAgainOnlyWhenAKeyFrameIsAsked) {
  Session s;
  s.slot.publish(frame_of(test_picture(160, 120), 160, 120, 1));
  auto first = s.next();
  ASSERT_TRUE(first);
  // Seq 1 stays in the slot, and without a new seq nothing is encoded for 200 ms.
  EXPECT_FALSE(s.next(200ms)) << "same seq must not be encoded again";
  s.keyframe->store(true);
  auto again = s.next();
  ASSERT_TRUE(again);
  EXPECT_EQ(again->flags, VIDEO_FLAG_KEY);
  EXPECT_TRUE(is_idr(*again));
  // The thread clears the flag once it has sent the key frame, and then sends nothing more.
  EXPECT_FALSE(s.keyframe->load());
  EXPECT_FALSE(s.next(200ms));
}

TEST(EncoderThread, EveryThreeHundredthMessageIsForced) {
  Session s;
  for (std::uint64_t n = 1; n <= KEYFRAME_EVERY + 2; ++n) {
    Bytes px = test_picture(64, 64);
    // Flipping one byte per message keeps the frames distinct; n % 64 moves the byte along the
    // first row.
    px[(n % 64) * 4] ^= 0x80;  // a small change, so that nothing is skipped
    s.slot.publish(frame_of(std::move(px), 64, 64, n));
    auto m = s.next();
    ASSERT_TRUE(m) << "message " << n;
    // Message 1 is key because it starts the stream. Message KEYFRAME_EVERY + 1 is the first
    // forced key frame after it.
    const bool key = n == 1 || n == KEYFRAME_EVERY + 1;
    ASSERT_EQ(m->flags, key ? VIDEO_FLAG_KEY : 0) << "message " << n;
    ASSERT_EQ(is_idr(*m), key) << "message " << n;
  }
}

// A link that has not taken the last message gets no new one: the frames captured meanwhile
// are not encoded, and once the queue is empty the newest of them follows as a P frame.
TEST(EncoderThread, NothingIsEncodedWhileTheQueueHoldsAMessage) {
  Session s;
  const Bytes px1 = test_picture(64, 64, 1);
  s.slot.publish(frame_of(px1, 64, 64, 1));
  const auto deadline = std::chrono::steady_clock::now() + 5s;
  // Waits for the first message to be queued, then leaves it unread.
  while (s.out.size() < 1 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(1ms);
  }
  ASSERT_EQ(s.out.size(), 1u);
  s.slot.publish(frame_of(test_picture(64, 64, 2), 64, 64, 2));
  std::this_thread::sleep_for(50ms);
  const Bytes px3 = test_picture(64, 64, 3);
  s.slot.publish(frame_of(px3, 64, 64, 3));
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(s.out.size(), 1u);
  // A full queue is not treated like a closed one, so no key frame is asked for.
  EXPECT_FALSE(s.keyframe->load());

  H264Decoder dec;
  auto first = s.next(0ms);
  ASSERT_TRUE(first);
  EXPECT_EQ(first->flags, VIDEO_FLAG_KEY);
  ASSERT_TRUE(dec.decode(first->au.data(), first->au.size()));
  auto newest = s.next();
  ASSERT_TRUE(newest);
  EXPECT_EQ(newest->flags, 0);
  auto pic = dec.decode(newest->au.data(), newest->au.size());
  ASSERT_TRUE(pic);
  expect_close(*pic, px3, 64, 64);
  // Frame 2 was replaced by frame 3 before it could be encoded, so exactly two messages arrive.
  EXPECT_FALSE(s.next(200ms));
}

TEST(EncoderThread, PicturesAboveTheEncoderLimitAreRefused) {
  struct Case {
    std::size_t w, h;
    bool sent;
  };
  // 3840 x 2160 is accepted in either orientation. Two more pixels in either side, in either
  // orientation, is refused.
  for (const Case c : {Case{3840, 2160, true}, Case{2160, 3840, true}, Case{3842, 2160, false},
                       Case{3840, 2162, false}, Case{2162, 3840, false}}) {
    SCOPED_TRACE(std::to_string(c.w) + "x" + std::to_string(c.h));
    Session s;
    Bytes px(c.w * c.h * 4, 0x80);
    s.slot.publish(frame_of(std::move(px), c.w, c.h, 1));
    // A refused frame is waited for only 1 s, while an accepted 3840 x 2160 key frame gets 10 s to
    // encode.
    auto m = s.next(c.sent ? 10s : 1s);
    EXPECT_EQ(m.has_value(), c.sent);
    if (m) {
      EXPECT_TRUE(is_idr(*m));
    }
  }
}

TEST(EncoderThread, EndsSoonAfterStopWithTheRealInterval) {
  // Default options use the real encode interval, and stop must still end the thread within 5 s.
  Session s(OUTGOING_CAPACITY, EncoderOptions{});
  s.slot.publish(frame_of(test_picture(320, 240), 320, 240, 1));
  ASSERT_TRUE(s.next());
  s.stop->store(true);
  EXPECT_EQ(s.done.wait_for(5s), std::future_status::ready);
}

TEST(EncoderThread, GoesOnWhenTheQueueIsClosed) {
  Session s;
  // With the receiver closed, every send fails. The thread then sets the keyframe flag and keeps
  // running until stopped.
  s.out.close();
  s.slot.publish(frame_of(test_picture(64, 64), 64, 64, 1));
  const auto deadline = std::chrono::steady_clock::now() + 5s;
  while (!s.keyframe->load() && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(1ms);
  }
  EXPECT_TRUE(s.keyframe->load());
  s.stop->store(true);
  EXPECT_EQ(s.done.wait_for(5s), std::future_status::ready);
}

TEST(EncodePacer, KeepsTheIntervalFromStartToStartWhateverTheWorkTook) {
  // The work between two encodes, and how long after the first start the second one comes.
  struct Case {
    std::chrono::milliseconds work, gap;
    bool slept;
  };
  // The cases take ENCODE_INTERVAL as 33 ms. If the work ended earlier, the second start is 33 ms
  // after the first, reached by a sleep. If the work took 33 ms or more, the second start comes at
  // once, without sleeping.
  for (const Case c : {Case{0ms, 33ms, true}, Case{20ms, 33ms, true}, Case{32ms, 33ms, true},
                       Case{33ms, 33ms, false}, Case{50ms, 50ms, false}}) {
    SCOPED_TRACE(std::to_string(c.work.count()) + " ms of work");
    // The fake clock starts an hour past zero. The sleep function moves it to the requested time,
    // so the pacer never really sleeps.
    const SteadyTime t0 = SteadyTime{} + 1h;
    SteadyTime now = t0;
    bool slept = false;
    EncodePacer pacer(
        ENCODE_INTERVAL, [&] { return now; },
        [&](SteadyTime until) {
          slept = true;
          now = std::max(now, until);
        });
    const SteadyTime first = pacer.wait();
    EXPECT_EQ(first, t0) << "the first encode waits for nothing";
    EXPECT_FALSE(slept);
    now += c.work;
    const SteadyTime second = pacer.wait();
    EXPECT_EQ(second - first, c.gap);
    EXPECT_EQ(slept, c.slept);
  }
}

// A published frame wakes the thread: it is encoded at once, not at the next interval, while
// the frame-rate cap still holds the next one back for the interval.
TEST(EncoderThread, APublishedFrameIsEncodedAtOnceAndTheNextWaitsForTheInterval) {
  // With a ten-minute interval, a frame waiting for the interval would miss the 20 s wait below.
  Session s(OUTGOING_CAPACITY, EncoderOptions{std::chrono::minutes(10)});
  std::this_thread::sleep_for(50ms);  // the thread is waiting in the slot
  s.slot.publish(frame_of(test_picture(64, 64), 64, 64, 1));
  auto first = s.next(20s);
  ASSERT_TRUE(first) << "the frame waited for the interval";
  EXPECT_EQ(first->flags, VIDEO_FLAG_KEY);
  s.slot.publish(frame_of(test_picture(64, 64, 1), 64, 64, 2));
  // The second frame falls inside the same interval, so it must not be encoded within 300 ms.
  EXPECT_FALSE(s.next(300ms)) << "two encodes within one interval";
}

TEST(EncoderThread, TracesEachSentFrameFromPublishToEncodeEnd) {
  std::vector<EncodeTrace> traces;
  std::mutex mu;
  EncoderOptions options{1ms};
  options.trace = [&](const EncodeTrace& t) {
    std::lock_guard lk(mu);
    traces.push_back(t);
  };
  Session s(OUTGOING_CAPACITY, options);
  auto f = std::make_shared<CapturedFrame>(*frame_of(test_picture(64, 64), 64, 64, 1));
  f->published = std::chrono::steady_clock::now();
  s.slot.publish(f);
  auto m = s.next();
  ASSERT_TRUE(m);
  // Stopping and waiting before reading the traces ensures none are added afterwards.
  s.stop->store(true);
  s.done.wait();
  std::lock_guard lk(mu);
  ASSERT_EQ(traces.size(), 1u);
  // The trace's timestamp is the message's micros, and its published, started and ended times are
  // in order.
  EXPECT_EQ(traces[0].timestamp, m->micros);
  EXPECT_TRUE(traces[0].key);
  EXPECT_EQ(traces[0].published, f->published);
  EXPECT_LE(traces[0].published, traces[0].started);
  EXPECT_LE(traces[0].started, traces[0].ended);
}

TEST(VideoTimestamp, IsMicrosecondsRoundedDown) {
  struct Case {
    std::chrono::nanoseconds in;
    std::uint64_t want;
  };
  // Negative durations give 0, and fractions of a microsecond round down (1 s + 1999 ns gives
  // 1000001). 30 hours give 108000000000.
  for (const Case c :
       {Case{1500ms, 1'500'000}, Case{0ns, 0}, Case{-5ms, 0}, Case{999ns, 0},
        Case{1s + 1999ns, 1'000'001}, Case{std::chrono::hours(30), 108'000'000'000}}) {
    EXPECT_EQ(video_timestamp(c.in), c.want) << c.in.count();
  }
}

}  // namespace
}  // namespace tovalin
