#include "agent/h264_encoder.hpp"

#include <algorithm>

namespace tovalin {

SEncParamExt encoder_params(ISVCEncoder& encoder, std::size_t width, std::size_t height) {
  SEncParamExt p{};
  encoder.GetDefaultParams(&p);
  p.iUsageType = SCREEN_CONTENT_REAL_TIME;
  p.iPicWidth = static_cast<int>(width);
  p.iPicHeight = static_cast<int>(height);
  p.iTargetBitrate = TARGET_BITRATE;
  p.iRCMode = RC_BITRATE_MODE;
  p.fMaxFrameRate = MAX_FRAME_RATE;
  p.iTemporalLayerNum = 1;
  p.iSpatialLayerNum = 1;
  SSpatialLayerConfig& layer = p.sSpatialLayers[0];
  layer.iVideoWidth = static_cast<int>(width);
  layer.iVideoHeight = static_cast<int>(height);
  layer.fFrameRate = MAX_FRAME_RATE;
  layer.iSpatialBitrate = TARGET_BITRATE;
  layer.iMaxSpatialBitrate = TARGET_BITRATE;
  layer.sSliceArgument.uiSliceMode = SM_SINGLE_SLICE;
  layer.sSliceArgument.uiSliceNum = 1;
  p.iComplexityMode = MEDIUM_COMPLEXITY;
  p.uiIntraPeriod = 0;
  p.eSpsPpsIdStrategy = CONSTANT_ID;
  p.bEnableFrameSkip = false;
  p.iMaxQp = 51;
  p.iMinQp = 0;
  p.bEnableLongTermReference = false;
  p.iLtrMarkPeriod = 30;
  p.iMultipleThreadIdc = 0;
  p.iLoopFilterDisableIdc = 0;
  p.bEnableDenoise = false;
  p.bEnableBackgroundDetection = true;
  p.bEnableAdaptiveQuant = true;
  p.bEnableSceneChangeDetect = true;
  return p;
}

std::variant<std::unique_ptr<H264Encoder>, std::string> H264Encoder::create(std::size_t width,
                                                                            std::size_t height) {
  ISVCEncoder* encoder = nullptr;
  const int rc = WelsCreateSVCEncoder(&encoder);
  if (rc != 0 || encoder == nullptr) {
    return "WelsCreateSVCEncoder failed with code " + std::to_string(rc);
  }
  return std::unique_ptr<H264Encoder>(new H264Encoder(encoder, width, height));
}

H264Encoder::H264Encoder(ISVCEncoder* encoder, std::size_t width, std::size_t height)
    : encoder_(encoder), width_(width), height_(height), picture_(width * height * 3 / 2, 0) {}

H264Encoder::~H264Encoder() {
  encoder_->Uninitialize();
  WelsDestroySVCEncoder(encoder_);
}

void H264Encoder::force_intra() { encoder_->ForceIntraFrame(true); }

bool H264Encoder::set_up() {
  const std::size_t longer = std::max(width_, height_);
  const std::size_t shorter = std::min(width_, height_);
  if (longer > MAX_ENCODE_LONG_SIDE || shorter > MAX_ENCODE_SHORT_SIDE) return false;
  if (shorter == 0) return false;
  const SEncParamExt params = encoder_params(*encoder_, width_, height_);
  if (encoder_->InitializeExt(&params) != cmResultSuccess) return false;
  int trace = WELS_LOG_QUIET;
  encoder_->SetOption(ENCODER_OPTION_TRACE_LEVEL, &trace);
  int format = videoFormatI420;
  encoder_->SetOption(ENCODER_OPTION_DATAFORMAT, &format);
  initialised_ = true;
  return true;
}

EncodeStatus H264Encoder::encode() {
  if (!initialised_ && !set_up()) return EncodeStatus::Failed;
  SSourcePicture pic{};
  pic.iColorFormat = videoFormatI420;
  pic.iStride[0] = static_cast<int>(width_);
  pic.iStride[1] = static_cast<int>(width_ / 2);
  pic.iStride[2] = static_cast<int>(width_ / 2);
  pic.iStride[3] = 0;
  pic.pData[0] = plane_y();
  pic.pData[1] = plane_u();
  pic.pData[2] = plane_v();
  pic.iPicWidth = static_cast<int>(width_);
  pic.iPicHeight = static_cast<int>(height_);
  pic.uiTimeStamp = 0;
  info_ = SFrameBSInfo{};
  if (encoder_->EncodeFrame(&pic, &info_) != cmResultSuccess) return EncodeStatus::Failed;
  return EncodeStatus::Ok;
}

void H264Encoder::append_access_unit(Bytes& out) const {
  for (int i = 0; i < info_.iLayerNum; ++i) {
    const SLayerBSInfo& layer = info_.sLayerInfo[i];
    std::size_t offset = 0;
    for (int j = 0; j < layer.iNalCount; ++j) {
      const auto len = static_cast<std::size_t>(layer.pNalLengthInByte[j]);
      out.insert(out.end(), layer.pBsBuf + offset, layer.pBsBuf + offset + len);
      offset += len;
    }
  }
}

}  // namespace tovalin
