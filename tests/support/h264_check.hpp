#pragma once

// Test helpers for H.264 streams: OpenH264's own decoder, NAL unit scanning and the T_VIDEO
// header.

#include <wels/codec_api.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <vector>

namespace tovalin::testing {

// Planes packed (stride = width, width / 2).
struct DecodedPicture {
  int width = 0;
  int height = 0;
  std::vector<std::uint8_t> y, u, v;
};

class H264Decoder {
 public:
  H264Decoder() {
    WelsCreateDecoder(&dec_);
    SDecodingParam param{};
    param.sVideoProperty.eVideoBsType = VIDEO_BITSTREAM_AVC;
    dec_->Initialize(&param);
    int quiet = WELS_LOG_QUIET;
    dec_->SetOption(DECODER_OPTION_TRACE_LEVEL, &quiet);
  }
  ~H264Decoder() {
    dec_->Uninitialize();
    WelsDestroyDecoder(dec_);
  }
  H264Decoder(const H264Decoder&) = delete;
  H264Decoder& operator=(const H264Decoder&) = delete;

  // One access unit in; the picture when the decoder gives one.
  std::optional<DecodedPicture> decode(const std::uint8_t* au, std::size_t len) {
    unsigned char* planes[3] = {nullptr, nullptr, nullptr};
    SBufferInfo info{};
    const DECODING_STATE st = dec_->DecodeFrameNoDelay(au, static_cast<int>(len), planes, &info);
    if (st != dsErrorFree || info.iBufferStatus != 1) return std::nullopt;
    DecodedPicture pic;
    pic.width = info.UsrData.sSystemBuffer.iWidth;
    pic.height = info.UsrData.sSystemBuffer.iHeight;
    const int ys = info.UsrData.sSystemBuffer.iStride[0];
    const int cs = info.UsrData.sSystemBuffer.iStride[1];
    for (int r = 0; r < pic.height; ++r) {
      pic.y.insert(pic.y.end(), planes[0] + r * ys, planes[0] + r * ys + pic.width);
    }
    for (int r = 0; r < pic.height / 2; ++r) {
      pic.u.insert(pic.u.end(), planes[1] + r * cs, planes[1] + r * cs + pic.width / 2);
      pic.v.insert(pic.v.end(), planes[2] + r * cs, planes[2] + r * cs + pic.width / 2);
    }
    return pic;
  }

 private:
  ISVCDecoder* dec_ = nullptr;
};

// nal_unit_type of each NAL unit of an Annex-B stream, in order.
inline std::vector<int> nal_types(const std::uint8_t* p, std::size_t len) {
  std::vector<int> types;
  for (std::size_t i = 0; i + 3 < len; ++i) {
    if (p[i] == 0 && p[i + 1] == 0 && p[i + 2] == 1) {
      types.push_back(p[i + 3] & 0x1F);
      i += 2;
    }
  }
  return types;
}

inline constexpr int NAL_IDR = 5, NAL_SPS = 7, NAL_PPS = 8;

// Largest absolute difference and mean absolute difference of two planes of one size.
struct PlaneDiff {
  int max = 0;
  double mean = 0;
};
inline PlaneDiff plane_diff(const std::vector<std::uint8_t>& a,
                            const std::vector<std::uint8_t>& b) {
  PlaneDiff d;
  if (a.size() != b.size() || a.empty()) return {255, 255.0};
  long long sum = 0;
  for (std::size_t i = 0; i < a.size(); ++i) {
    const int e = std::abs(int{a[i]} - int{b[i]});
    sum += e;
    if (e > d.max) d.max = e;
  }
  d.mean = static_cast<double>(sum) / static_cast<double>(a.size());
  return d;
}

}  // namespace tovalin::testing
