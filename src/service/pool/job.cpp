#include "service/pool/job.h"

#include <exception>

namespace zo::service {

void failRendering(Job& job) noexcept {
  wire::AudioBuffer failure;
  failure.kind = wire::AudioBufferKind::kFailure;
  try {
    job.callback(failure);
  } catch (const std::exception&) {
    // The reply could not be made either; there is nothing left to tell.
  }
}

bool sendJob(WorkerProcess& worker, const Job& job) {
  wire::protocol::SpeakJob speak;
  speak.identifier = job.identifier;
  speak.text = *job.text;
  speak.speedFactor = speedFactor(job.rate);
  speak.pitchMultiplier = job.pitchMultiplier;
  speak.sampleRate = job.sampleRate;
  // Only a range rendering reports marks: a whole text that wants them is
  // the range from its start to its end.
  if (job.range || job.marks) {
    const wire::TextRange part = job.range.value_or(wire::TextRange{0, wire::protocol::kToTheEnd});
    speak.range = wire::protocol::JobRange{part.begin, part.end, job.marks ? wire::protocol::kWantMarks : 0u};
  }
  if (job.controls) speak.controls = *job.controls;
  return worker.send(wire::protocol::kSpeak, wire::protocol::encodeSpeak(speak));
}

bool reportsMarks(const Job& job) { return job.marks || (job.controls && !job.controls->points.empty()); }

bool endsRendering(const wire::AudioBuffer& buffer) {
  return buffer.kind == wire::AudioBufferKind::kFailure ||
         (buffer.kind == wire::AudioBufferKind::kPcm && buffer.frameLength == 0);
}

}  // namespace zo::service
