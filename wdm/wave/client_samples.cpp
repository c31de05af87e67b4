#include "wdm/wave/client_samples.h"

#include <cstring>

#include "formats/sample_conversion.h"

// One loop per size, chosen once per call: these run on every block of every stream.
void ClientToRingSamples(const uint8_t* client, uint32_t clientBytes, int32_t* ring, size_t samples) {
  switch (clientBytes) {
    case 2:
      for (size_t i = 0; i < samples; ++i) ring[i] = UnpackSubframe(client + 2 * i, 2);
      return;
    case 3:
      for (size_t i = 0; i < samples; ++i) ring[i] = UnpackSubframe(client + 3 * i, 3);
      return;
    case 4:
      std::memcpy(ring, client, samples * 4);
      return;
    default:
      return;
  }
}

void RingToClientSamples(const int32_t* ring, uint8_t* client, uint32_t clientBytes, size_t samples) {
  switch (clientBytes) {
    case 2:
      for (size_t i = 0; i < samples; ++i) PackSubframe(ring[i], 2, client + 2 * i);
      return;
    case 3:
      for (size_t i = 0; i < samples; ++i) PackSubframe(ring[i], 3, client + 3 * i);
      return;
    case 4:
      std::memcpy(client, ring, samples * 4);
      return;
    default:
      return;
  }
}
