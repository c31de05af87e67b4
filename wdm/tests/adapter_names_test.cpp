/*
 * Checks that the wave and topology subdevice names end in the rate divided by 1000 with the
 * remainder dropped, so 44100 gives 44 and 88200 gives 88.
 */
#include <gtest/gtest.h>

#include "wdm/adapter/subdevice_names.h"

namespace {

TEST(SubdeviceNamesTest, CarryTheRateInWholeKilohertz) {
  struct Case {
    uint32_t rate;
    const char16_t* wave;
    const char16_t* topology;
  };
  for (const Case& c : {Case{44100, u"ZEL_Wave1_44", u"ZEL_Mixer1_44"}, Case{48000, u"ZEL_Wave1_48", u"ZEL_Mixer1_48"},
                        Case{88200, u"ZEL_Wave1_88", u"ZEL_Mixer1_88"}, Case{96000, u"ZEL_Wave1_96", u"ZEL_Mixer1_96"}}) {
    EXPECT_EQ(WaveSubdeviceName(c.rate), c.wave);
    EXPECT_EQ(TopologySubdeviceName(c.rate), c.topology);
  }
}

}  // namespace
