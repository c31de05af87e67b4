/*
 * Builds a subdevice name by putting 1 and the rate in whole kHz into the pattern, so 44100 and
 * 44999 Hz give the same name.
 */
#include "wdm/adapter/subdevice_names.h"

#include "platform/kernel/wide_format.h"

namespace {

std::u16string Format(const WCHAR* pattern, uint32_t rate) {
  WCHAR name[32];
  RtlStringCchPrintfW(name, std::size(name), pattern, 1, static_cast<int>(rate / 1000));
  return name;
}

}  // namespace

std::u16string WaveSubdeviceName(uint32_t rate) { return Format(u"ZEL_Wave%d_%d", rate); }
std::u16string TopologySubdeviceName(uint32_t rate) { return Format(u"ZEL_Mixer%d_%d", rate); }
