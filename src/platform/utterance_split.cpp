#include "platform/utterance_split.h"

#include <unicode/brkiter.h>
#include <unicode/uchar.h>
#include <unicode/utf8.h>
#include <unicode/utext.h>

#include <algorithm>
#include <cstdlib>
#include <memory>

namespace zo::platform {

namespace {

// A silent run at least this long separates two sounds; shorter dips are
// part of one sound (a stop's closure inside the appended word is longer
// than a vowel's dips, and the word has none).
constexpr std::uint32_t kMinPauseMs = 10;
// Cuts keep this much silence before a sound, so a soft onset stays whole.
constexpr std::uint32_t kMarginMs = 5;
// Length of the fade at each cut.
constexpr std::uint32_t kFadeMs = 2;

std::size_t msToSamples(std::uint32_t ms, std::uint32_t rate) {
  return static_cast<std::size_t>(rate) * ms / 1000;
}

bool loud(std::int16_t s) { return std::abs(static_cast<int>(s)) > kSilence; }

// Whether the text, less trailing white space and closing quotes or
// brackets, ends in a sentence terminator ("." "?" "!" "。" ...): a sentence
// ended only by a line break is not followed by the pause the engines make
// after a full stop.
bool endsWithTerminator(std::string_view text) {
  int32_t i = static_cast<int32_t>(text.size());
  while (i > 0) {
    UChar32 c;
    U8_PREV(text.data(), 0, i, c);
    if (u_isUWhiteSpace(c)) continue;
    int8_t type = u_charType(c);
    if (type == U_END_PUNCTUATION || type == U_FINAL_PUNCTUATION || c == '"' || c == '\'') continue;
    return u_hasBinaryProperty(c, UCHAR_S_TERM);
  }
  return false;
}

// Byte offsets, in order, where a sentence that ends in terminal punctuation
// is followed by another one.
std::vector<std::size_t> sentenceEnds(std::string_view text, std::string_view language) {
  std::vector<std::size_t> ends;
  UErrorCode status = U_ZERO_ERROR;
  // "ss=standard" keeps the language's common abbreviations ("Mr.", "e.g.")
  // from ending a sentence.
  icu::Locale locale = icu::Locale::forLanguageTag(std::string(language), status);
  if (U_FAILURE(status)) {
    status = U_ZERO_ERROR;
    locale = icu::Locale::getRoot();
  }
  locale.setKeywordValue("ss", "standard", status);
  status = U_ZERO_ERROR;
  std::unique_ptr<icu::BreakIterator> it(icu::BreakIterator::createSentenceInstance(locale, status));
  if (U_FAILURE(status)) return ends;
  UText* ut = utext_openUTF8(nullptr, text.data(), static_cast<int64_t>(text.size()), &status);
  if (U_FAILURE(status)) return ends;
  it->setText(ut, status);
  if (U_SUCCESS(status)) {
    for (int32_t at = it->next(); at != icu::BreakIterator::DONE; at = it->next())
      if (static_cast<std::size_t>(at) < text.size() && endsWithTerminator(text.substr(0, at)))
        ends.push_back(static_cast<std::size_t>(at));
  }
  utext_close(ut);
  return ends;
}

void fade(std::int16_t* samples, std::size_t count, bool in) {
  for (std::size_t i = 0; i < count; ++i) {
    double gain = static_cast<double>(in ? i : count - 1 - i) / static_cast<double>(count);
    samples[i] = static_cast<std::int16_t>(samples[i] * gain);
  }
}

}  // namespace

std::vector<std::string> splitAtSentenceEnds(std::string_view text, std::size_t maxPieces,
                                             std::string_view language) {
  std::vector<std::size_t> ends =
      maxPieces >= 2 ? sentenceEnds(text, language) : std::vector<std::size_t>{};
  const std::size_t pieces = std::min(maxPieces, ends.size() + 1);
  std::vector<std::string> out;
  std::size_t start = 0, usable = 0;
  // Each cut goes to the sentence end nearest to an equal share of the text,
  // leaving enough ends for the cuts still to come.
  for (std::size_t k = 1; k < pieces; ++k) {
    const std::size_t target = text.size() * k / pieces;
    const std::size_t last = ends.size() - (pieces - k);
    auto distance = [target](std::size_t at) { return at > target ? at - target : target - at; };
    std::size_t best = usable;
    for (std::size_t c = usable; c <= last; ++c)
      if (distance(ends[c]) < distance(ends[best])) best = c;
    out.emplace_back(text.substr(start, ends[best] - start));
    start = ends[best];
    usable = best + 1;
  }
  out.emplace_back(text.substr(start));
  return out;
}

void shapePiece(std::vector<std::int16_t>& samples, std::uint32_t sampleRate, bool trimLead,
                bool hasLookahead) {
  const std::size_t margin = msToSamples(kMarginMs, sampleRate);
  const std::size_t fadeLength = std::max<std::size_t>(1, msToSamples(kFadeMs, sampleRate));
  if (hasLookahead) {
    // The appended word is the last sound; its start is the end of the last
    // pause before it.
    const std::size_t minPause = msToSamples(kMinPauseMs, sampleRate);
    auto lastLoud = std::find_if(samples.rbegin(), samples.rend(), loud);
    std::size_t i = static_cast<std::size_t>(samples.rend() - lastLoud);  // one past the word
    std::size_t quiet = 0, wordStart = 0;
    bool found = false;
    while (i > 0) {
      --i;
      if (!loud(samples[i])) {
        if (++quiet >= minPause) {
          wordStart = i + quiet;
          found = true;
          break;
        }
      } else {
        quiet = 0;
      }
    }
    if (found) {
      // Keep the pause: it runs back from the word to the sentence's last sound.
      std::size_t cut = wordStart > margin ? wordStart - margin : 0;
      samples.resize(cut);
      std::size_t n = std::min(fadeLength, samples.size());
      fade(samples.data() + samples.size() - n, n, false);
    }
  }
  if (trimLead) {
    auto firstLoud = std::find_if(samples.begin(), samples.end(), loud);
    if (firstLoud != samples.end()) {
      std::size_t begin = static_cast<std::size_t>(firstLoud - samples.begin());
      begin = begin > margin ? begin - margin : 0;
      samples.erase(samples.begin(), samples.begin() + static_cast<std::ptrdiff_t>(begin));
      std::size_t n = std::min(fadeLength, samples.size());
      fade(samples.data(), n, true);
    }
  }
}

}  // namespace zo::platform
