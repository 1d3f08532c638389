#include "service/render/ssml_plan.h"

#include <algorithm>


namespace zo::service {

namespace {

bool endsWithSpace(std::string_view text) {
  return !text.empty() && (text.back() == ' ' || text.back() == '\n');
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
  // 。！？ and the full-width forms, three bytes each in UTF-8.
  const std::string_view tail = text.substr(0, end);
  for (std::string_view stop : {"\xE3\x80\x82", "\xEF\xBC\x81", "\xEF\xBC\x9F", "\xE2\x80\xA6"})
    if (tail.ends_with(stop)) return true;
  return false;
}

double within(double value, double low, double high) { return std::clamp(value, low, high); }

}  // namespace

SsmlPlan planSsml(const ssml::SsmlDocument& document) {
  SsmlPlan plan;
  bool markupBefore = false;  // a break or a mark since the last run
  bool firstRun = true;
  for (const ssml::SsmlItem& item : document.items) {
    if (const auto* pause = std::get_if<ssml::Break>(&item)) {
      plan.controls.breaks.push_back({static_cast<std::uint32_t>(plan.text.size()), pause->milliseconds});
      markupBefore = true;
      continue;
    }
    if (const auto* mark = std::get_if<ssml::Mark>(&item)) {
      plan.controls.points.push_back(
          {static_cast<std::uint32_t>(plan.text.size()), static_cast<std::uint32_t>(plan.markNames.size())});
      plan.markNames.push_back(mark->name);
      markupBefore = true;
      continue;
    }
    const auto& run = std::get<ssml::Speech>(item);
    if (firstRun) {
      plan.firstVoice = run.settings.voiceName;
      plan.firstLanguage = run.settings.language;
    }
    const ssml::SourceRange nowhere{run.sources.front().begin, run.sources.front().begin};
    if (!plan.text.empty()) {
      if ((run.sentenceStart || run.paragraphStart) && !endsSentence(plan.text)) {
        plan.text += '.';
        plan.sources.push_back(nowhere);
      }
      const bool apart = run.sentenceStart || run.paragraphStart || markupBefore;
      // A break or a mark before the space still goes with the word after it.
      if (apart && !endsWithSpace(plan.text) && run.text.front() != ' ') {
        plan.text += ' ';
        plan.sources.push_back(nowhere);
      }
    }
    const auto begin = static_cast<std::uint32_t>(plan.text.size());
    plan.text += run.text;
    plan.sources.insert(plan.sources.end(), run.sources.begin(), run.sources.end());
    const auto end = static_cast<std::uint32_t>(plan.text.size());
    const ssml::SpeechSettings& s = run.settings;
    if (s.rate != 1.0 || s.pitch != 1.0 || s.volume != 1.0) {
      wire::ProsodySpan span{begin, end, within(s.rate, wire::kMinRateOrPitch, wire::kMaxRateOrPitch),
                             within(s.pitch, wire::kMinRateOrPitch, wire::kMaxRateOrPitch),
                             within(s.volume, 0.0, wire::kMaxVolume)};
      std::vector<wire::ProsodySpan>& spans = plan.controls.spans;
      if (!spans.empty() && spans.back().end == begin && spans.back().rate == span.rate &&
          spans.back().pitch == span.pitch && spans.back().volume == span.volume) {
        spans.back().end = end;
      } else {
        spans.push_back(span);
      }
    }
    markupBefore = false;
    firstRun = false;
  }
  return plan;
}

}  // namespace zo::service
