// A shared library with state of its own, for library_state_test.cpp: a
// counter in .bss, a table in .data, and a pointer that the test points at
// memory of its own, as espeak-ng's variables point at what it allocated.
// They are reached only through its functions, as espeak-ng's are: a
// program that named them would get copies of its own (copy relocations).
namespace {
int counter = 0;
int table[2048] = {7, 7, 7};
int* pointer = nullptr;
}  // namespace

extern "C" {
int zoProbeNext() { return ++counter; }
int zoProbeTableAt(int i) { return table[i]; }
void zoProbeSetTable(int i, int value) { table[i] = value; }
int* zoProbePointer() { return pointer; }
void zoProbeSetPointer(int* p) { pointer = p; }
}
