// A saved copy of a shared library's writable data: the variables of its
// own that it keeps from one call to the next.
//
// espeak-ng keeps its wave generator's state (pitch flutter, glottal phase,
// gain, echo) in static variables that its interface cannot reset, so a
// synthesis starts where the one before it left off. Restoring the
// library's writable segments (.data, .bss and the writable part of its
// global offset table) to a copy taken after a voice was loaded puts every
// such variable back as it was then: the next synthesis starts as it would
// in a process that has only loaded the voice. Memory the library allocated
// is not part of the copy; see espeak_engine.cpp for why that is enough.
// Not thread-safe: the library's own calls and these must not overlap.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace zo::worker {

class LibraryState {
 public:
  // The writable segments of the loaded shared object that holds `symbol`
  // (the address of one of its functions or variables); none are found
  // when the address lies in no loaded object, or the object has no
  // writable segment (found() is then false, and save/restore do nothing).
  explicit LibraryState(const void* symbol);

  bool found() const { return !segments_.empty(); }
  // The bytes a copy holds.
  std::size_t size() const;

  // Takes a copy of the segments as they are now.
  void save();
  // Writes the last copy back; nothing before the first save().
  void restore();

 private:
  struct Segment {
    std::uintptr_t begin;
    std::size_t size;
    std::vector<unsigned char> copy;
  };
  std::vector<Segment> segments_;
  bool saved_ = false;
};

}  // namespace zo::worker
