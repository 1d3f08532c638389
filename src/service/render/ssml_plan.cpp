#include "service/render/ssml_plan.h"

#include <algorithm>

namespace zo::service {

namespace {

bool endsWithSpace(std::string_view text) {
  return !text.empty() && (text.back() == ' ' || text.back() == '\n');
}

bool onlySpace(std::string_view text) {
  return std::all_of(text.begin(), text.end(), [](char c) { return c == ' ' || c == '\n'; });
}

// The text ends a sentence: its last character other than closing quotes
// and brackets is terminal punctuation.
bool endsSentence(std::string_view text) {
  std::size_t end = text.size();
  while (end > 0 && (text[end - 1] == ' ' || text[end - 1] == '"' || text[end - 1] == '\'' || text[end - 1] == ')'))
    --end;
  if (end == 0) return true;
  const char last = text[end - 1];
  if (last == '.' || last == '!' || last == '?') return true;
  // 。！？… in UTF-8.
  const std::string_view tail = text.substr(0, end);
  for (std::string_view stop : {"\xE3\x80\x82", "\xEF\xBC\x81", "\xEF\xBC\x9F", "\xE2\x80\xA6"})
    if (tail.ends_with(stop)) return true;
  return false;
}

double within(double value, double low, double high) { return std::clamp(value, low, high); }

bool sameVoice(const SsmlPassage& passage, const ssml::SpeechSettings& s) {
  return passage.voiceName == s.voiceName && passage.voiceGender == s.voiceGender && passage.language == s.language;
}

// The run of passage.text[begin, end) spoken as `ipa`: over its words, the
// white space at its ends left out. A run that goes on the phoneme element
// of the one before it (cut by an element inside it) extends its span.
void addPhonemes(SsmlPassage& passage, std::uint32_t begin, std::uint32_t end, const std::string& ipa,
                 bool elementStart) {
  std::vector<wire::PhonemeSpan>& spans = passage.controls.phonemes;
  const std::string_view text = passage.text;
  if (!elementStart && !spans.empty() && spans.back().ipa == ipa &&
      onlySpace(text.substr(spans.back().end, begin - spans.back().end))) {
    begin = spans.back().begin;
    spans.pop_back();
  }
  while (begin < end && text[begin] == ' ') ++begin;
  while (end > begin && text[end - 1] == ' ') --end;
  if (begin < end && ipa.size() <= wire::kMaxPhonemeBytes) spans.push_back({begin, end, ipa});
}

}  // namespace

SsmlPlan planSsml(const ssml::SsmlDocument& document) {
  SsmlPlan plan;
  // Breaks and marks before the first run go at its start.
  wire::SpeechControls leading;
  bool markupBefore = false;  // a break or a mark since the last run
  for (const ssml::SsmlItem& item : document.items) {
    wire::SpeechControls& controls = plan.passages.empty() ? leading : plan.passages.back().controls;
    const auto at = static_cast<std::uint32_t>(plan.passages.empty() ? 0 : plan.passages.back().text.size());
    if (const auto* pause = std::get_if<ssml::Break>(&item)) {
      controls.breaks.push_back({at, pause->milliseconds});
      markupBefore = true;
      continue;
    }
    if (const auto* mark = std::get_if<ssml::Mark>(&item)) {
      controls.points.push_back({at, static_cast<std::uint32_t>(plan.markNames.size())});
      plan.markNames.push_back(mark->name);
      markupBefore = true;
      continue;
    }
    const auto& run = std::get<ssml::Speech>(item);
    const bool spaceOnly = onlySpace(run.text);
    if (plan.passages.empty() || (!sameVoice(plan.passages.back(), run.settings) && !spaceOnly)) {
      SsmlPassage& passage = plan.passages.emplace_back();
      passage.voiceName = run.settings.voiceName;
      passage.voiceGender = run.settings.voiceGender;
      passage.language = run.settings.language;
      if (plan.passages.size() == 1) passage.controls = std::move(leading);
    }
    SsmlPassage& passage = plan.passages.back();
    const ssml::SourceRange nowhere{run.sources.front().begin, run.sources.front().begin};
    if (!passage.text.empty()) {
      if ((run.sentenceStart || run.paragraphStart) && !endsSentence(passage.text)) {
        passage.text += '.';
        passage.sources.push_back(nowhere);
      }
      // A break or a mark before the space still goes with the word after it.
      const bool apart = run.sentenceStart || run.paragraphStart || markupBefore;
      if (apart && !endsWithSpace(passage.text) && run.text.front() != ' ') {
        passage.text += ' ';
        passage.sources.push_back(nowhere);
      }
    }
    const auto begin = static_cast<std::uint32_t>(passage.text.size());
    passage.text += run.text;
    passage.sources.insert(passage.sources.end(), run.sources.begin(), run.sources.end());
    const auto end = static_cast<std::uint32_t>(passage.text.size());
    const ssml::SpeechSettings& s = run.settings;
    if (s.rate != 1.0 || s.pitch != 1.0 || s.volume != 1.0) {
      wire::ProsodySpan span{begin, end, within(s.rate, wire::kMinRateOrPitch, wire::kMaxRateOrPitch),
                             within(s.pitch, wire::kMinRateOrPitch, wire::kMaxRateOrPitch),
                             within(s.volume, 0.0, wire::kMaxVolume)};
      std::vector<wire::ProsodySpan>& spans = passage.controls.spans;
      if (!spans.empty() && spans.back().end == begin && spans.back().rate == span.rate &&
          spans.back().pitch == span.pitch && spans.back().volume == span.volume) {
        spans.back().end = end;
      } else {
        spans.push_back(span);
      }
    }
    if (!s.phonemes.empty()) addPhonemes(passage, begin, end, s.phonemes, run.phonemesStart);
    markupBefore = false;
  }
  if (plan.passages.empty()) plan.passages.emplace_back().controls = std::move(leading);
  return plan;
}

}  // namespace zo::service
