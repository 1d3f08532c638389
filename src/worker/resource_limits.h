// The bounds a worker keeps itself within: its memory, and the CPU time of
// the rendering under way.
//
// An engine that meets a text it handles badly may run for minutes or take
// gigabytes before it answers. The worker gives its address space a limit when
// it starts, so that such a rendering fails its allocations (and the engine
// ends the worker, or the rendering fails) instead of taking the machine's
// memory; and before each rendering it sets a deadline on its own CPU time, at
// which the kernel's SIGXCPU ends the worker. Either way the service sees the
// worker gone, answers that request's failure and starts a fresh worker for
// the next one. Both are process-wide: for the worker's one thread.
#pragma once

#include <cstddef>
#include <cstdint>

namespace zo::worker {

// The address space a worker may take. Once both engines are loaded it maps
// some 60 MB; the most any accepted text was seen to need was 300 MB (2,000
// characters of amounts of money, read by flite rms at half speed: its
// longest utterances), so 1 GiB leaves three times that.
inline constexpr std::uint64_t kWorkerAddressSpaceBytes = 1ull << 30;

// The exit status of a worker that reached its CPU deadline.
inline constexpr int kCpuDeadlineExitStatus = 3;

// How much nicer than the service a worker runs (see limitWorkerResources).
inline constexpr int kWorkerNiceness = 1;

// Limits the address space to kWorkerAddressSpaceBytes (or less, where a
// lower limit is inherited), keeps the engines' crashes from writing core
// files, runs the worker kWorkerNiceness steps nicer than its parent, and
// makes SIGXCPU end the process at once with kCpuDeadlineExitStatus. Call
// once at start. In sanitizer builds the address space is left alone: their
// shadow memory reserves terabytes.
void limitWorkerResources();

// Makes SIGXCPU end the process at once with kCpuDeadlineExitStatus, and
// unblocks it. limitWorkerResources does this; a child process of the
// worker, whose signals are reset, does it again (child_process.h).
void exitAtCpuDeadline();

// Sets the CPU deadline of the next rendering: `seconds` of CPU time from
// now (rounded up to whole seconds, as the kernel counts them).
void armCpuDeadline(double seconds);

// Lifts the deadline again once a rendering has ended.
void disarmCpuDeadline();

// The CPU time a rendering may take: `secondsPerCodePoint`, the engine's cost
// of speaking one code point of its slowest texts with margin, times the code
// points of the UTF-8 `text`, and a second to start with.
double cpuDeadlineSeconds(double secondsPerCodePoint, const char* text, std::size_t bytes);

}  // namespace zo::worker
