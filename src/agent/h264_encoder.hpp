#pragma once

// One OpenH264 encoder for one even picture size, with the I420 picture buffer it reads.

#include <wels/codec_api.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <variant>

#include "common/bytes.hpp"

namespace tovalin {

inline constexpr int TARGET_BITRATE = 6'000'000;
inline constexpr float MAX_FRAME_RATE = 30.0f;
// Largest picture the encoder is set up for: longer side, shorter side.
inline constexpr std::size_t MAX_ENCODE_LONG_SIDE = 3840;
inline constexpr std::size_t MAX_ENCODE_SHORT_SIDE = 2160;

enum class EncodeStatus { Ok, Failed };

// Belongs to one thread. Made by create() (the library object only); its parameters are
// applied at the first encode. Destruction uninitialises and destroys the library object.
class H264Encoder {
 public:
  // The encoder for a w x h picture (both even); the library's failure text otherwise.
  static std::variant<std::unique_ptr<H264Encoder>, std::string> create(std::size_t width,
                                                                        std::size_t height);
  ~H264Encoder();
  H264Encoder(const H264Encoder&) = delete;
  H264Encoder& operator=(const H264Encoder&) = delete;

  std::size_t width() const { return width_; }
  std::size_t height() const { return height_; }

  // The I420 picture the next encode reads (Y, then U, then V); zero-filled at creation.
  std::uint8_t* picture() { return picture_.data(); }
  std::uint8_t* plane_y() { return picture_.data(); }
  std::uint8_t* plane_u() { return picture_.data() + width_ * height_; }
  std::uint8_t* plane_v() { return picture_.data() + width_ * height_ * 5 / 4; }

  // Asks for the next encoded frame to be an IDR frame.
  void force_intra();

  // Encodes the picture; on the first call sets the encoder up (refused, without asking the
  // library, above MAX_ENCODE_LONG_SIDE x MAX_ENCODE_SHORT_SIDE). Failed when set-up or encode
  // fails; the encoder then stays usable and sets up again at the next call.
  EncodeStatus encode();

  // Of the last successful encode: the frame type and its access unit.
  EVideoFrameType frame_type() const { return info_.eFrameType; }
  // Appends every NAL unit of every layer, in the encoder's order, start codes included.
  void append_access_unit(Bytes& out) const;

 private:
  H264Encoder(ISVCEncoder* encoder, std::size_t width, std::size_t height);
  bool set_up();

  ISVCEncoder* encoder_;
  std::size_t width_;
  std::size_t height_;
  bool initialised_ = false;
  Bytes picture_;
  SFrameBSInfo info_{};
};

// The encoder parameters for a w x h picture, starting from the library's defaults.
SEncParamExt encoder_params(ISVCEncoder& encoder, std::size_t width, std::size_t height);

}  // namespace tovalin
