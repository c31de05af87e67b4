#include "wdm/wave/client_samples.h"

#include <cstring>

#include "formats/sample_conversion.h"

// The device's own conversions do the work (they are built for this processor's vector
// instructions and take frames of two samples); an odd sample left over goes one at a time.
void ClientToRingSamples(const uint8_t* client, uint32_t clientBytes, int32_t* ring, size_t samples) {
  const size_t pairs = samples / kPeriodChannels;
  switch (clientBytes) {
    case 2:
      UnpackS16ToS32(client, ring, pairs);
      break;
    case 3:
      UnpackS24ToS32(client, ring, pairs);
      break;
    case 4:
      std::memcpy(ring, client, samples * 4);
      return;
    default:
      return;
  }
  const size_t last = samples - 1;
  if (samples % kPeriodChannels != 0) ring[last] = UnpackSubframe(client + last * clientBytes, clientBytes);
}

void RingToClientSamples(const int32_t* ring, uint8_t* client, uint32_t clientBytes, size_t samples) {
  const size_t pairs = samples / kPeriodChannels;
  switch (clientBytes) {
    case 2:
      PackS32ToS16(ring, client, pairs);
      break;
    case 3:
      PackS32ToS24(ring, client, pairs);
      break;
    case 4:
      std::memcpy(client, ring, samples * 4);
      return;
    default:
      return;
  }
  const size_t last = samples - 1;
  if (samples % kPeriodChannels != 0) PackSubframe(ring[last], clientBytes, client + last * clientBytes);
}
