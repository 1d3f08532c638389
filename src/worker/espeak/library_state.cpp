/*
 * Finds the writable memory of the shared object that holds a given address, and copies it out and
 * back. The constructor turns the address into a load base, and collect gathers the matching
 * object's ranges as segments. save() fills each segment's copy and restore() writes it over the
 * live memory, so the library must stay loaded meanwhile.
 */
#include "worker/espeak/library_state.h"

#include <dlfcn.h>
#include <link.h>

#include <algorithm>
#include <cstring>

namespace zo::worker {

namespace {

struct Search {
  std::uintptr_t base;  // the object's load address, from dladdr
  std::vector<std::pair<std::uintptr_t, std::uintptr_t>> writable;
};

// The object's writable PT_LOAD ranges, less the part that the dynamic
// linker makes read-only after relocation (PT_GNU_RELRO).
int collect(struct dl_phdr_info* info, std::size_t, void* data) {
  auto* search = static_cast<Search*>(data);
  if (info->dlpi_addr != search->base) return 0;
  std::uintptr_t relroBegin = 0, relroEnd = 0;
  for (int i = 0; i < info->dlpi_phnum; ++i) {
    const ElfW(Phdr)& h = info->dlpi_phdr[i];
    if (h.p_type == PT_GNU_RELRO) {
      relroBegin = info->dlpi_addr + h.p_vaddr;
      relroEnd = relroBegin + h.p_memsz;
    }
  }
  // A second pass, since the RELRO header may come after the segment it covers.
  for (int i = 0; i < info->dlpi_phnum; ++i) {
    const ElfW(Phdr)& h = info->dlpi_phdr[i];
    if (h.p_type != PT_LOAD || (h.p_flags & PF_W) == 0) continue;
    std::uintptr_t begin = info->dlpi_addr + h.p_vaddr;
    const std::uintptr_t end = begin + h.p_memsz;
    // Writing to read-only RELRO pages would crash restore(). A segment 0x3000-0x5000 with RELRO
    // 0x3000-0x4000 keeps 0x4000-0x5000; one wholly covered becomes empty and is dropped.
    if (relroBegin <= begin && begin < relroEnd) begin = std::min(relroEnd, end);
    if (begin < end) search->writable.emplace_back(begin, end);
  }
  return 1;
}

}  // namespace

LibraryState::LibraryState(const void* symbol) {
  Dl_info info;
  if (::dladdr(symbol, &info) == 0 || info.dli_fbase == nullptr) return;
  Search search{reinterpret_cast<std::uintptr_t>(info.dli_fbase), {}};
  ::dl_iterate_phdr(collect, &search);
  for (const auto& [begin, end] : search.writable) segments_.push_back(Segment{begin, end - begin, {}});
}

std::size_t LibraryState::size() const {
  std::size_t total = 0;
  for (const Segment& s : segments_) total += s.size;
  return total;
}

void LibraryState::save() {
  for (Segment& s : segments_) {
    s.copy.resize(s.size);
    std::memcpy(s.copy.data(), reinterpret_cast<const void*>(s.begin), s.size);
  }
  saved_ = true;
}

void LibraryState::restore() {
  // Before a save the copies are empty, and memcpy would read past them.
  if (!saved_) return;
  for (const Segment& s : segments_) std::memcpy(reinterpret_cast<void*>(s.begin), s.copy.data(), s.size);
}

}  // namespace zo::worker
