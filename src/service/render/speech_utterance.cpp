/*
 * Maps a speaking rate exponentially to speed, without clamping it.
 */
#include "service/render/speech_utterance.h"

#include <cmath>

namespace zo::service {

// Rate 0.75 gives 4^0.25, about 1.41.
double speedFactor(float rate) { return std::pow(4.0, static_cast<double>(rate) - 0.5); }

}  // namespace zo::service
