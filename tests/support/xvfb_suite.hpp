#pragma once

// A test suite whose tests share one private Xvfb, started before the first test and
// stopped after the last, with DISPLAY pointing at it. `Suite` names the server's
// geometry as `static constexpr const char* kGeometry`.

#include <gtest/gtest.h>

#include "support/xvfb.hpp"

namespace tovalin::testing {

template <class Suite>
class XvfbSuite : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    xvfb_ = new Xvfb(Suite::kGeometry);
    if (xvfb_->ok()) xvfb_->export_display();
  }
  static void TearDownTestSuite() {
    delete xvfb_;
    xvfb_ = nullptr;
  }
  // A suite's own SetUp calls this first and returns when IsSkipped().
  void SetUp() override {
    if (!xvfb_->ok()) GTEST_SKIP() << "Xvfb is not installed or did not start";
  }

  inline static Xvfb* xvfb_ = nullptr;
};

}  // namespace tovalin::testing
