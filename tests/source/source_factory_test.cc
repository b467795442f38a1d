// The factory, the source's self-description, the location rules and the shell quoting.
#include <gtest/gtest.h>

#include <string>

#include "source/rtsp_source.h"
#include "source/source_factory.h"
#include "tests/source/source_test_util.h"

namespace velkor {
namespace {

TEST(CreateInputSource, SelectsTheSourceClassByType) {
  AppConfigV2 config;
  config.source = kRtsp;
  auto rtsp = CreateInputSource(config);
  ASSERT_NE(rtsp, nullptr);
  EXPECT_STREQ(rtsp->Name(), "RtspSource");
  EXPECT_TRUE(rtsp->SupportsPacketRead());

  config.source = kLocalVideo;
  auto local = CreateInputSource(config);
  ASSERT_NE(local, nullptr);
  EXPECT_STREQ(local->Name(), "LocalVideoSource");

  for (int bad : {3, -1}) {
    config.source = bad;
    EXPECT_EQ(CreateInputSource(config), nullptr) << "source type " << bad;
  }
}

TEST(CreateInputSource, V4l2GivesTheCameraAdapterWithoutOpeningTheDevice) {
  AppConfigV2 config;
  config.source = kV4l2;
  config.device = "/nonexistent/video9";
  auto source = CreateInputSource(config);
  ASSERT_NE(source, nullptr);
  EXPECT_STREQ(source->Name(), "V4L2SourceAdapter");
  EXPECT_FALSE(source->SupportsPacketRead());
  EXPECT_EQ(source->Describe().location, "/nonexistent/video9");
  EXPECT_EQ(source->LastError(), "") << "nothing was opened yet";
}

TEST(IInputSource, DefaultsOfTheInterface) {
  class Minimal : public IInputSource {
   public:
    const char* Name() const override { return "Minimal"; }
    bool Open() override { return true; }
    void Close() override {}
    SourceDescriptor Describe() const override { return {}; }
    std::string LastError() const override { return {}; }
  } source;
  CompressedPacket packet;
  packet.size = 7;
  EXPECT_FALSE(source.SupportsPacketRead());
  EXPECT_FALSE(source.ReadPacket(&packet));
  EXPECT_EQ(packet.size, 7u) << "the default ReadPacket must leave the packet untouched";
  EXPECT_EQ(source.OutputCodec(), brannik::InputCodec::kMjpeg);
  EXPECT_EQ(source.OutputWidth(), 0);
  EXPECT_EQ(source.OutputHeight(), 0);
}

TEST(RtspSource, BeforeOpenReportsH264AtUnknownSizeAndDescribesItself) {
  AppConfigV2 config;
  config.source = kLocalVideo;
  config.localvideo = "/videos/demo.mp4";
  RtspSource local(config);
  EXPECT_EQ(local.OutputCodec(), brannik::InputCodec::kH264);
  EXPECT_EQ(local.OutputWidth(), 0);
  EXPECT_EQ(local.OutputHeight(), 0);
  SourceDescriptor d = local.Describe();
  EXPECT_EQ(d.type, kLocalVideo);
  EXPECT_EQ(d.label, "local-video-input");
  EXPECT_EQ(d.location, "/videos/demo.mp4");
  EXPECT_TRUE(d.compressed);
  EXPECT_FALSE(d.raw);

  config.source = kRtsp;
  config.rtsp_input_url = "rtsp://10.0.0.5/live";
  config.rtsp_username = "admin";
  config.rtsp_password = "908172";
  RtspSource camera(config);
  d = camera.Describe();
  EXPECT_EQ(d.type, kRtsp);
  EXPECT_EQ(d.label, "rtsp-network-input");
  EXPECT_EQ(d.location, "rtsp://admin:***@10.0.0.5/live");
}

struct LocationCase {
  const char* url;
  const char* user;
  const char* password;
  const char* effective;
  const char* display;
};

void PrintTo(const LocationCase& c, std::ostream* os) {
  *os << "url=" << c.url << " user=" << c.user << " password=" << c.password;
}

class LocationRules : public ::testing::TestWithParam<LocationCase> {};

TEST_P(LocationRules, EffectiveAndDisplayFormsMatchTheConfigurationRules) {
  const LocationCase& c = GetParam();
  AppConfigV2 config;
  config.source = kRtsp;
  config.rtsp_input_url = c.url;
  config.rtsp_username = c.user;
  config.rtsp_password = c.password;
  RtspSource source(config);
  EXPECT_EQ(source.EffectiveInputLocation(), c.effective);
  EXPECT_EQ(source.DisplayInputLocation(), c.display);
  // The source and the configuration apply one rule.
  EXPECT_EQ(source.EffectiveInputLocation(), config.ResolvedRtspInputUrl());
  EXPECT_EQ(source.DisplayInputLocation(), config.DisplayRtspInputUrl());
}

INSTANTIATE_TEST_SUITE_P(
    Table, LocationRules,
    ::testing::Values(
        LocationCase{"", "admin", "pw", "", ""},
        LocationCase{"rtsp://cam/live", "", "pw", "rtsp://cam/live", "rtsp://cam/live"},
        LocationCase{"rtsp://cam:554/live", "admin", "908172", "rtsp://admin:908172@cam:554/live",
                     "rtsp://admin:***@cam:554/live"},
        LocationCase{"rtsp://cam/live", "admin", "", "rtsp://admin@cam/live",
                     "rtsp://***@cam/live"},
        LocationCase{"rtsp://u:p@cam/live", "admin", "x", "rtsp://u:p@cam/live",
                     "rtsp://u:***@cam/live"},
        LocationCase{"rtsp://u@cam", "admin", "x", "rtsp://u@cam", "rtsp://***@cam"},
        LocationCase{"http://cam/live", "admin", "x", "http://cam/live", "http://cam/live"},
        LocationCase{"rtsp://cam/path@x", "admin", "pw", "rtsp://admin:pw@cam/path@x",
                     "rtsp://admin:***@cam/path@x"},
        LocationCase{"rtsp://cam/live", "admin", "p@s/s:", "rtsp://admin:p@s/s:@cam/live",
                     "rtsp://admin:***@cam/live"},
        LocationCase{"rtsp://cam/path@x", "", "", "rtsp://cam/path@x", "rtsp://cam/path@x"},
        LocationCase{"rtsp://cam:554/a:b@c", "", "", "rtsp://cam:554/a:b@c",
                     "rtsp://cam:554/a:b@c"}));

TEST(RtspSource, LocalVideoLocationIsThePathUnchanged) {
  AppConfigV2 config;
  config.source = kLocalVideo;
  config.localvideo = "rtsp://looks-like@a-url/but is a path";
  config.rtsp_username = "admin";
  RtspSource source(config);
  EXPECT_EQ(source.EffectiveInputLocation(), config.localvideo);
  EXPECT_EQ(source.DisplayInputLocation(), config.localvideo);
}

}  // namespace
}  // namespace velkor
