// How fast the SSML reader refuses what it must refuse, against reading a
// plain document of the same size: an entity bomb (billion laughs), an
// external entity, markup nested over the depth bound, and an attribute over
// its bound, each padded to the plain document's size. The ratio that
// matters is each refusal's time over the plain reading's (below 1: refused
// before the bytes are all read). A document of as many elements as the
// bound allows, each reaching back to its start, shows the reading stays
// linear in the text.
#include <benchmark/benchmark.h>

#include <string>
#include <variant>

#include "service/ssml/ssml_reader.h"

namespace {

using namespace zo::service::ssml;

constexpr std::size_t kSize = 16 * 1024;

std::string padded(std::string head, std::string_view tail) {
  while (head.size() + tail.size() < kSize) head += ' ';
  return head + std::string(tail);
}

std::string plainDocument() {
  std::string words;
  // Markup-heavy, so its spoken text stays within the character limit.
  while (words.size() + 128 < kSize)
    words += R"(<s><prosody rate="slow" pitch="+5%">A fox</prosody> <mark name="m"/><break time="1ms"/></s> )";
  return padded("<speak><p>" + words, "</p></speak>");
}

// Nearly as many say-as elements as the spoken text's limit allows after a
// long run of white space: each one's source reaches back to its start tag
// after its content was read.
std::string manySayAs() {
  std::string elements;
  for (std::size_t i = 0; i < 1990; ++i) elements += R"(<say-as interpret-as="x">a</say-as>)";
  return "<speak>" + std::string(150'000, ' ') + elements + "</speak>";
}

std::string billionLaughs() {
  std::string head = R"(<?xml version="1.0"?><!DOCTYPE lolz [<!ENTITY lol "lol">)";
  std::string previous = "lol";
  for (int level = 1; level <= 9; ++level) {
    std::string name = "lol" + std::to_string(level);
    head += "<!ENTITY " + name + " \"";
    for (int i = 0; i < 10; ++i) head += "&" + previous + ";";
    head += "\">";
    previous = name;
  }
  return padded(head + "]><speak>&lol9;", "</speak>");
}

std::string externalEntity() {
  return padded(R"(<!DOCTYPE x [<!ENTITY e SYSTEM "file:///etc/passwd">]><speak>&e;)", "</speak>");
}

std::string tooDeep() {
  std::string open, close;
  for (std::size_t i = 0; i <= kMaxDepth; ++i) open += "<prosody>", close += "</prosody>";
  return padded(open + "x", close);
}

std::string attributeTooLong() {
  return padded(R"(<speak><mark name=")" + std::string(kMaxAttributeBytes + 1, 'a') + R"("/>)", "</speak>");
}

void read(benchmark::State& state, const std::string& document, bool refused) {
  for (auto _ : state) {
    auto result = readSsml(document);
    if (std::holds_alternative<SsmlError>(result) != refused) state.SkipWithError("unexpected outcome");
    benchmark::DoNotOptimize(result);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * document.size()));
}

void BM_PlainDocument(benchmark::State& state) { read(state, plainDocument(), false); }
void BM_ManySayAs(benchmark::State& state) { read(state, manySayAs(), false); }
void BM_BillionLaughs(benchmark::State& state) { read(state, billionLaughs(), true); }
void BM_ExternalEntity(benchmark::State& state) { read(state, externalEntity(), true); }
void BM_NestedTooDeep(benchmark::State& state) { read(state, tooDeep(), true); }
void BM_AttributeTooLong(benchmark::State& state) { read(state, attributeTooLong(), true); }

BENCHMARK(BM_PlainDocument);
BENCHMARK(BM_ManySayAs);
BENCHMARK(BM_BillionLaughs);
BENCHMARK(BM_ExternalEntity);
BENCHMARK(BM_NestedTooDeep);
BENCHMARK(BM_AttributeTooLong);

}  // namespace

BENCHMARK_MAIN();
