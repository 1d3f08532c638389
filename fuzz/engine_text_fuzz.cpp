// Fuzzes the worker's text shaping for flite and Festival, the code every
// request's text passes through before it reaches those engines. The input
// is the text (any bytes, as the service could pass them on after its own
// checks). For each Festival coding, festivalText must keep its bounds (no
// token over kMaxFestivalTokenBytes, no punctuation run over
// kMaxFestivalPunctuationRun), give well-formed UTF-8 for a UTF-8 voice, and
// map every byte it gives Festival back to an offset of the original, in
// order, ending at the original's size. fliteText must give ASCII within its
// own bounds.
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz_support.h"
#include "wire/engine_text.h"
#include "worker/festival/festival_text.h"
#include "worker/flite/flite_text.h"
#include "worker/text/token_classes.h"

namespace {

namespace worker = zo::worker;

bool isSpace(unsigned char c) { return worker::isTokenSpace(static_cast<char>(c)); }
bool isPunctuation(unsigned char c) { return worker::isTokenPunctuation(static_cast<char>(c)); }

// Whether `s` is well-formed UTF-8 (no surrogates, no overlong forms).
bool wellFormedUtf8(std::string_view s) {
  std::size_t i = 0;
  while (i < s.size()) {
    const auto c = static_cast<unsigned char>(s[i]);
    std::size_t n = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 0;
    if (n == 0 || i + n > s.size()) return false;
    std::uint32_t cp = n == 1 ? c : n == 2 ? (c & 0x1f) : n == 3 ? (c & 0x0f) : (c & 0x07);
    for (std::size_t k = 1; k < n; ++k) {
      const auto t = static_cast<unsigned char>(s[i + k]);
      if ((t & 0xc0) != 0x80) return false;
      cp = (cp << 6) | (t & 0x3f);
    }
    static constexpr std::uint32_t kLeast[] = {0, 0, 0x80, 0x800, 0x10000};
    if (cp < kLeast[n] || cp > 0x10ffff || (cp >= 0xd800 && cp <= 0xdfff)) return false;
    i += n;
  }
  return true;
}

// The longest run of non-space bytes, and of bytes for which `punctuation`
// holds, in `s`.
template <typename Punctuation>
void longestRuns(std::string_view s, Punctuation punctuation, std::size_t& token, std::size_t& run) {
  token = run = 0;
  std::size_t t = 0, r = 0;
  for (unsigned char c : s) {
    t = isSpace(c) ? 0 : t + 1;
    r = punctuation(c) ? r + 1 : 0;
    if (t > token) token = t;
    if (r > run) run = r;
  }
}

void checkFestival(std::string_view text, worker::FestivalCoding coding) {
  const worker::FestivalText shaped = worker::festivalText(text, coding);
  check(shaped.origins.size() == shaped.bytes.size() + 1);
  check(shaped.origins.back() == text.size());
  for (std::size_t i = 0; i + 1 < shaped.origins.size(); ++i) {
    check(shaped.origins[i] <= shaped.origins[i + 1]);
    check(shaped.origins[i] < text.size());
  }
  std::size_t token = 0, run = 0;
  longestRuns(shaped.bytes, isPunctuation, token, run);
  check(token <= worker::kMaxFestivalTokenBytes);
  check(run <= worker::kMaxFestivalPunctuationRun);
  if (coding == worker::FestivalCoding::kUtf8) check(wellFormedUtf8(shaped.bytes));
  for (unsigned char c : shaped.bytes) check(c != 0);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // The service makes engine text of every text before a worker sees it.
  const std::string plain = zo::wire::engineText({reinterpret_cast<const char*>(data), size});
  const std::string_view text(plain);
  for (worker::FestivalCoding coding : {worker::FestivalCoding::kUtf8, worker::FestivalCoding::kLatin1,
                                        worker::FestivalCoding::kLatin2, worker::FestivalCoding::kLatin9})
    checkFestival(text, coding);

  const std::string flite = worker::fliteText(text);
  for (unsigned char c : flite) check(c != 0 && c < 0x80);
  std::size_t token = 0, run = 0;
  longestRuns(flite, isPunctuation, token, run);
  check(token <= worker::kMaxFliteTokenBytes);
  check(run <= worker::kMaxFlitePunctuationRun);
  return 0;
}
