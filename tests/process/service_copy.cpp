/*
 * Builds a throwaway directory with a copy of the service and, beside it, the real worker, none,
 * or a bash script made of a shared head and a body per behaviour. Both public constructors first
 * run the private one, which makes the directory and sets the paths, and then fill in only the
 * worker. The directory lives as long as the object.
 */
#include "service_copy.h"

#include <stdlib.h>
#include <sys/stat.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <stdexcept>

namespace zo::testing {

namespace {

namespace fs = std::filesystem;

// The frames are those of wire/worker_protocol.h: a little-endian u32
// type and u32 payload length, then the payload. The one voice it lists is
// "fake:one" (en-US, so it is also the default voice).
constexpr const char* kScriptHead = R"sh(#!/bin/bash
u32() {
  local v=$1
  printf "\\x$(printf %02x $((v & 255)))\\x$(printf %02x $(((v >> 8) & 255)))\\x$(printf %02x $(((v >> 16) & 255)))\\x$(printf %02x $(((v >> 24) & 255)))"
}
# Reads one frame from the service; sets $type, drops the payload.
frame() {
  local header
  header=$(head -c 8 <&3 | od -An -v -tu4) || return 1
  set -- $header
  [ $# -eq 2 ] || return 1
  type=$1
  [ "$2" -eq 0 ] || head -c "$2" <&3 > /dev/null
}
voices() {
  u32 101; u32 53; u32 1
  u32 8; printf fake:one; u32 4; printf Fake; u32 5; printf en-US
  u32 1; u32 0; u32 0; u32 0; u32 0
}
speech() {
  u32 102; u32 3204; u32 16000; head -c 3200 /dev/zero
  u32 103; u32 0
}
)sh";

// The body runs after the head and uses its functions; frame fails at end of input, which ends the
// script. Type 1 is answered with voices, type 2 with 3200 zero bytes at 16000 Hz: 1600 samples,
// 0.1 s.
std::string scriptBody(FakeWorker worker) {
  switch (worker) {
    case FakeWorker::kExitsAtOnce:
      return "exit 0\n";
    case FakeWorker::kNoVoices:
      return "frame && { u32 101; u32 4; u32 0; } >&3\nexit 0\n";
    case FakeWorker::kAnswersOnce:
      return "frame || exit 0\n"
             "case $type in 1) voices ;; 2) sleep 0.2; speech ;; esac >&3\n"
             "exit 0\n";
    case FakeWorker::kDiesOfSpeech:
      return "while frame; do\n"
             "  case $type in 1) voices >&3 ;; 2) exit 0 ;; esac\n"
             "done\n";
  }
  return "exit 1\n";
}

}  // namespace

ServiceCopy::ServiceCopy() {
  // Beside the build's own binaries: a temporary file system may forbid running programs.
  std::string pattern = (fs::path(ZO_TTS_BINARY).parent_path() / "zo-tts-copy-XXXXXX").string();
  // mkdtemp writes the real name over the X's in place.
  if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  dir_ = pattern;
  binary_ = dir_ + "/zo-tts";
  worker_ = dir_ + "/zo-tts-worker";
  fs::copy_file(ZO_TTS_BINARY, binary_);
}

ServiceCopy::ServiceCopy(Worker worker) : ServiceCopy() {
  if (worker == Worker::kNone) return;
  fs::copy_file(std::string(ZO_TTS_BINARY) + "-worker", worker_);
  // The file is still found, but exec refuses it.
  if (worker == Worker::kNotExecutable) ::chmod(worker_.c_str(), 0644);
}

ServiceCopy::ServiceCopy(FakeWorker worker) : ServiceCopy() {
  // The temporary stream closes at the semicolon, so the script is complete before it can be run.
  std::ofstream(worker_) << kScriptHead << scriptBody(worker);
  ::chmod(worker_.c_str(), 0755);
}

ServiceCopy::~ServiceCopy() {
  std::error_code ignored;
  fs::remove_all(dir_, ignored);
}

void ServiceCopy::hideWorker() const { fs::rename(worker_, worker_ + ".hidden"); }

// Throws unless hideWorker came first.
void ServiceCopy::restoreWorker() const { fs::rename(worker_ + ".hidden", worker_); }

}  // namespace zo::testing
