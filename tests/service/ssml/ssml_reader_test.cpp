/*
 * Reads SSML or plain text with readSsml and checks the outcome, which is either an ordered list
 * of speech runs, breaks and marks or an error with a kind and a reason. Helpers flatten a
 * document into one line of text, so that a table row can state a whole result as a string. The
 * tests go from the items and the refusals to the source range behind each spoken byte, the
 * settings of a run and the language used by say-as. They share no state, and each row is read
 * afresh.
 */
#include "service/ssml/ssml_reader.h"

#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <string_view>

#include "common/text_rules.h"
#include "service/ssml/ssml_values.h"

namespace zo::service::ssml {
namespace {

// Builds the documents that sit at or just over a bound.
std::string repeat(std::string_view s, std::size_t n) {
  std::string out;
  out.reserve(s.size() * n);
  for (std::size_t i = 0; i < n; ++i) out += s;
  return out;
}

// The items in a line: P"text" starts a paragraph, S"text" a sentence;
// [500ms] is a break, [500ms in] one inside a sentence; {name} a mark.
std::string describe(const SsmlDocument& document) {
  std::string out;
  for (const SsmlItem& item : document.items) {
    if (!out.empty()) out += ' ';
    if (const Speech* run = std::get_if<Speech>(&item)) {
      // A paragraph start is tested first, so a run that opens both a paragraph and a sentence is
      // shown as P. A run with no letter goes on from the one before it, for instance after a
      // change of settings.
      out += run->paragraphStart ? "P" : run->sentenceStart ? "S" : "";
      // The text is not escaped, so spoken quotes stand next to the delimiters, as in P""Stop!"".
      out += '"' + run->text + '"';
    } else if (const Break* pause = std::get_if<Break>(&item)) {
      out += "[" + std::to_string(pause->milliseconds) + "ms" + (pause->inSentence ? " in]" : "]");
    } else {
      // std::get throws for an item of any other kind, so such an item would fail the test rather
      // than be printed as a mark.
      out += "{" + std::get<Mark>(item).name + "}";
    }
  }
  return out;
}

// Turns either outcome into one string, which lets the same table hold documents that are read and
// documents that are refused.
std::string describeRead(std::string_view text) {
  const std::variant<SsmlDocument, SsmlError> read = readSsml(text);
  if (const SsmlError* error = std::get_if<SsmlError>(&read))
    return std::string(error->kind == SsmlErrorKind::kInvalidSsml ? "invalid ssml: " : "invalid text: ") +
           error->reason;
  return describe(std::get<SsmlDocument>(read));
}

TEST(SsmlReader, WellFormedDocumentsGiveTheirItems) {
  // For a break, a valid time wins over strength, an invalid one falls back to strength, and
  // without either the pause is 500 ms. A single pause is cut to ten seconds, so 100s gives
  // 10000ms. A break counts as inside a sentence only when words of that sentence stand on both
  // sides: after One. or at the end of an s element it does not.
  static const struct {
    // Text with no speak element is accepted as a fragment, so most rows leave the root out. White
    // space collapses to one space and is trimmed at the ends, but a no-break space is kept.
    std::string_view document;
    // The space before a break is dropped while the space before a mark stays in the run. A mark
    // with no name gives no item and does not split the text. A setting that cannot be read, such
    // as the rate fastest, does not split it either. When say-as cannot read its content, the
    // content is spoken as written.
    std::string_view items;
  } kCases[] = {
      {"Hello world", R"(P"Hello world")"},
      {"  Hello \n\t  world  ", R"(P"Hello world")"},
      {"<speak>Hello world</speak>", R"(P"Hello world")"},
      {"<speak version=\"1.1\" xmlns=\"http://www.w3.org/2001/10/synthesis\" xml:lang=\"en-US\">Hi</speak>",
       R"(P"Hi")"},
      {R"(<?xml version="1.0"?><speak>Hi</speak>)", R"(P"Hi")"},
      {"<!-- note --> <?pi x?> <speak>Hi</speak>", R"(P"Hi")"},
      // Not a speak root: read as if wrapped in one.
      {"<speaker>Hi</speaker>", R"(P"Hi")"},
      {"<p>One</p><p>Two</p>", R"(P"One" P"Two")"},
      // Breaks: between words, in a sentence or between sentences.
      {R"(Hello <break time="2s"/> world)", R"(P"Hello" [2000ms in] "world")"},
      {R"(Hello<break time="250ms"/>world)", R"(P"Hello" [250ms in] "world")"},
      {R"(a <break time="1.5s"/> b)", R"(P"a" [1500ms in] "b")"},
      {R"(a <break time=" 40ms "/> b)", R"(P"a" [40ms in] "b")"},
      {R"(a <break strength="x-strong"/> b)", R"(P"a" [1250ms in] "b")"},
      {R"(a <break strength="none"/> b)", R"(P"a" [0ms in] "b")"},
      {R"(a <break strength="weak" time="3s"/> b)", R"(P"a" [3000ms in] "b")"},
      {R"(a <break/> b)", R"(P"a" [500ms in] "b")"},
      {R"(a <break time="soon" strength="strong"/> b)", R"(P"a" [750ms in] "b")"},
      {R"(a <break time="1h"/> b)", R"(P"a" [500ms in] "b")"},
      {R"(a <break time="100s"/> b)", R"(P"a" [10000ms in] "b")"},
      {R"(One. <break/> Two.)", R"(P"One." [500ms] "Two.")"},
      {R"("Stop!" <break/> she said)", R"(P""Stop!"" [500ms] "she said")"},
      {R"(<break/>Hi<break/>)", R"([500ms] P"Hi" [500ms])"},
      {R"(<p>One</p><break/><p>Two</p>)", R"(P"One" [500ms] P"Two")"},
      {R"(<s>One <break/></s><s>two</s>)", R"(P"One" [500ms] S"two")"},
      {R"(<p><s>One.</s><s>Two <break/> three</s></p>Four.)", R"(P"One." S"Two" [500ms in] "three" P"Four.")"},
      {R"(<s>one</s> two)", R"(P"one" S"two")"},
      // Marks split a run where they stand; the space stays before them.
      {R"(Hello <mark name="here"/> world)", R"(P"Hello " {here} "world")"},
      {R"(Hel<mark name="m"/>lo)", R"(P"Hel" {m} "lo")"},
      {R"(<mark name="start"/>Hi<mark name="end"/>)", R"({start} P"Hi" {end})"},
      {R"(a <mark/> <mark name=""/> b)", R"(P"a b")"},
      // References and CDATA.
      {"Tom &amp; Jerry &lt;3 &gt; &quot;x&quot; &apos;y&apos;", R"(P"Tom & Jerry <3 > "x" 'y'")"},
      {"caf&#233; &#x20AC;5 &#x1F600;", "P\"caf\xC3\xA9 \xE2\x82\xAC" "5 \xF0\x9F\x98\x80\""},
      {"a <![CDATA[<b>&amp;]]> c", R"(P"a <b>&amp; c")"},
      {"a\r\nb\rc", R"(P"a b c")"},
      {"a&#32;&#32;b", R"(P"a b")"},
      {"a&#160;b", "P\"a\xC2\xA0" "b\""},  // not XML white space: spoken as it is
      // Elements that change what is said.
      {R"(<sub alias="World Wide Web">WWW</sub> site)", R"(P"World Wide Web site")"},
      {R"(<sub alias="">gone</sub> here)", R"(P"here")"},
      {R"(<sub>kept</sub>)", R"(P"kept")"},
      {R"(<say-as interpret-as="characters">abc</say-as>)", R"(P"A B C")"},
      {R"(<say-as interpret-as="cardinal">12</say-as> and <say-as interpret-as="ordinal">2</say-as>)",
       R"(P"twelve and second")"},
      {R"(<say-as interpret-as="cardinal">twelve</say-as>)", R"(P"twelve")"},
      {R"(<say-as interpret-as="digits"> 1 <b>2</b> 3 </say-as>)", R"(P"one two three")"},
      {R"(<say-as interpret-as="date" format="dmy">25.12.2024</say-as>)",
       R"(P"the twenty-fifth of December, twenty twenty-four")"},
      {R"(<say-as interpret-as="unknown">a b</say-as>)", R"(P"a b")"},
      {R"(<lang xml:lang="fr"><say-as interpret-as="cardinal">1,234</say-as></lang>)", R"(P"1234")"},
      {R"(<audio src="https://example.com/a.wav"><desc>a bell</desc>ding</audio>)", R"(P"ding")"},
      {R"(<audio src="x.wav"/>done)", R"(P"done")"},
      {R"(<metadata><rdf>no</rdf></metadata><meta name="a" content="b"/>yes)", R"(P"yes")"},
      {R"(<unknown attr="1">spoken <b>too</b></unknown>)", R"(P"spoken too")"},
      {R"(<ssml:break xmlns:ssml="http://www.w3.org/2001/10/synthesis" time="1s"/>x)", R"([1000ms] P"x")"},
      {R"(<paragraph><sentence>Old</sentence></paragraph>)", R"(P"Old")"},
      // A run per change of settings.
      {R"(a <prosody rate="slow">b</prosody> c)", R"(P"a " "b " "c")"},
      {R"(a <prosody rate="fastest">b</prosody> c)", R"(P"a b c")"},
      // A space after a run of phonemes opens the next run.
      {R"(<phoneme ph="t">x</phoneme> <phoneme ph="t">y</phoneme>)", R"(P"x" " y")"},
      // The encoding is UTF-8 whatever the declaration says.
      {"<?xml version=\"1.0\" encoding=\"ISO-8859-1\"?><speak>\xC3\xA9</speak>", "P\"\xC3\xA9\""},
  };
  for (const auto& c : kCases) EXPECT_EQ(describeRead(c.document), c.items) << c.document;
}

TEST(SsmlReader, RefusedDocumentsAreInvalidSsmlOrText) {
  // Each level names the one below ten times, so lol9 would grow to 10,000 copies of lol. The
  // expected reason is the DOCTYPE, not the size of the text.
  const std::string billionLaughs =
      R"(<?xml version="1.0"?><!DOCTYPE lolz [<!ENTITY lol "lol">)"
      R"(<!ENTITY lol1 "&lol;&lol;&lol;&lol;&lol;&lol;&lol;&lol;&lol;&lol;">)"
      R"(<!ENTITY lol2 "&lol1;&lol1;&lol1;&lol1;&lol1;&lol1;&lol1;&lol1;&lol1;&lol1;">)"
      R"(<!ENTITY lol3 "&lol2;&lol2;&lol2;&lol2;&lol2;&lol2;&lol2;&lol2;&lol2;&lol2;">)"
      R"(<!ENTITY lol9 "&lol3;&lol3;&lol3;&lol3;&lol3;&lol3;&lol3;&lol3;&lol3;&lol3;">)"
      R"(]><speak>&lol9;</speak>)";
  // A fragment is read inside a speak element that counts as a level, so 63 elements reach depth
  // 64 and one more is too deep.
  const std::string deep64 = repeat("<prosody>", 63) + "x" + repeat("</prosody>", 63);
  const std::string deep65 = repeat("<prosody>", 64) + "x" + repeat("</prosody>", 64);
  const std::string attribute = R"(<mark name=")" + std::string(kMaxAttributeBytes, 'a') + R"("/>x)";
  const std::string attributeOver = R"(<mark name=")" + std::string(kMaxAttributeBytes + 1, 'a') + R"("/>x)";
  // The surrounding speak element uses up one of kMaxElements, which leaves one fewer for the s
  // elements. They are closed at once, so this meets the total and not the depth.
  const std::string elements = repeat("<s/>", kMaxElements - 1) + "x";
  const std::string elementsOver = repeat("<s/>", kMaxElements) + "x";
  // Twelve pauses at the ten-second maximum add up to 120 seconds, which is still accepted; one
  // more millisecond is not.
  const std::string breaks = repeat(R"(<break time="10s"/>)", 12) + "x";
  const std::string breaksOver = repeat(R"(<break time="10s"/>)", 12) + R"(<break time="1ms"/>x)";
  const std::string longest = repeat("a", common::kMaxTextCharacters);
  // The spoken text is exactly at the limit but split over two paragraphs and a prosody element.
  // It passes only if tags are left out of the count, and with one more letter it fails only if
  // the runs are counted together.
  const std::string split = "<p>" + longest.substr(0, 1000) + "</p><p><prosody rate=\"slow\">" + longest.substr(1000) +
                            "</prosody></p>";
  // The two speak tags and the x take 16 bytes, so 15 fewer spaces than the bound make a document
  // one byte too long. The spaces collapse, which leaves the x as the only spoken text and the
  // document size as the only bound in play.
  const std::string overDocument = "<speak>" + std::string(kMaxDocumentBytes - 15, ' ') + "x</speak>";
  const std::string atDocument = "<speak>" + std::string(kMaxDocumentBytes - 16, ' ') + "x</speak>";
  // The table is static while the strings above are locals, so it keeps its own copies. The row
  // with a zero byte gives its length, since a plain literal would end at that byte.
  static const struct {
    std::string document;
    std::string outcome;  // the start of describeRead's line
  } kCases[] = {
      {"<speak>Hello", "invalid ssml"},
      {"Hello </speak>", "invalid ssml"},
      {"a < b", "invalid ssml"},
      {"Tom & Jerry", "invalid ssml"},
      {"a &foo; b", "invalid ssml"},
      {"&#0;", "invalid ssml"},
      {std::string("a\0b", 3), "invalid ssml"},
      {"<speak>a</speak><speak>b</speak>", "invalid ssml"},
      {"<speak>a</speak> tail", "invalid ssml"},
      {R"(<?xml version="1.0"?>)", "invalid ssml"},
      {R"(<?xml version="1.0"?>tail)", "invalid ssml"},
      {R"(Hi <?xml version="1.0"?>)", "invalid ssml"},
      {R"(<p a="1" a="2">x</p>)", "invalid ssml"},
      {"<p>x</s>", "invalid ssml"},
      // No DTD is read at all, with or without entities in it.
      {R"(<!DOCTYPE x [<!ENTITY e SYSTEM "file:///etc/passwd">]><speak>&e;</speak>)", "invalid ssml: a DOCTYPE"},
      {R"(<!DOCTYPE speak SYSTEM "http://example.com/speak.dtd"><speak>x</speak>)", "invalid ssml: a DOCTYPE"},
      {R"(<!DOCTYPE speak PUBLIC "-//W3C//DTD SYNTHESIS 1.0//EN" "synthesis.dtd"><speak>x</speak>)",
       "invalid ssml: a DOCTYPE"},
      {R"(<!DOCTYPE x [<!ENTITY % p SYSTEM "file:///etc/passwd"> %p;]><speak>x</speak>)", "invalid ssml: a DOCTYPE"},
      {R"(<?xml version="1.0"?><!DOCTYPE speak><speak>x</speak>)", "invalid ssml: a DOCTYPE"},
      {billionLaughs, "invalid ssml: a DOCTYPE"},
      {R"(Hi <!DOCTYPE x [<!ENTITY e "e">]>)", "invalid ssml"},
      // Bounds of the markup, at and over.
      {deep64, "P\"x\""},
      {deep65, "invalid ssml: nested too deep"},
      {attribute, "{" + std::string(kMaxAttributeBytes, 'a') + "} P\"x\""},
      {attributeOver, "invalid ssml: an attribute too long"},
      {elements, "P\"x\""},
      {elementsOver, "invalid ssml: too many elements"},
      {breaks, repeat("[10000ms] ", 12) + "P\"x\""},
      {breaksOver, "invalid ssml: breaks too long in all"},
      {atDocument, "P\"x\""},
      {overDocument, "invalid ssml: document too long"},
      // The spoken text: empty or over the limit, markup not counted.
      {"", "invalid text"},
      {"<speak>  \n </speak>", "invalid text"},
      {R"(<break time="1s"/>)", "invalid text"},
      {"<metadata>only</metadata>", "invalid text"},
      {R"(<mark name="m"/>)", "invalid text"},
      {split, "P\"" + longest.substr(0, 1000) + "\" P\"" + longest.substr(1000) + "\""},
      {split + "b", "invalid text"},
      {"<speak>" + longest + "</speak>", "P\"" + longest + "\""},
      {"<speak>" + longest + "a</speak>", "invalid text"},
      {R"(<sub alias=")" + repeat("b", common::kMaxTextCharacters + 1) + R"(">x</sub>)", "invalid text"},
      {"<speak>" + repeat("a ", 300'000) + "</speak>", "invalid ssml: document too long"},
  };
  for (const auto& c : kCases) {
    const std::string outcome = describeRead(c.document);
    // Only the start is compared, so a row can name just the kind of error and leave the reason
    // open. The document is cut to 200 bytes in the message because some rows are as long as the
    // bounds allow.
    EXPECT_EQ(outcome.substr(0, c.outcome.size()), c.outcome) << c.document.substr(0, 200);
  }
}

// For each run, the UTF-16 source of its bytes: consecutive bytes from the
// same range are written once, "b-e", ranges apart by spaces, runs by " | ".
std::string describeSources(const SsmlDocument& document) {
  // Offsets count UTF-16 units of the input although the document is given in UTF-8, so they
  // differ from byte positions after any character that is not ASCII.
  std::string out;
  for (const SsmlItem& item : document.items) {
    // Tests the output rather than the index, so no separator stands in front of the first item.
    if (!out.empty()) out += " | ";
    if (const Break* pause = std::get_if<Break>(&item)) {
      out += "break " + std::to_string(pause->source.begin) + "-" + std::to_string(pause->source.end);
      continue;
    }
    if (const Mark* mark = std::get_if<Mark>(&item)) {
      out += "mark " + std::to_string(mark->source.begin) + "-" + std::to_string(mark->source.end);
      continue;
    }
    const Speech& run = std::get<Speech>(item);
    // Each byte of the text has its own source entry. This is an EXPECT because an ASSERT returns
    // without a value and cannot be used in a function that returns a string.
    EXPECT_EQ(run.sources.size(), run.text.size());
    std::string ranges;
    for (std::size_t i = 0; i < run.sources.size(); ++i) {
      // The bytes of one character share a range, so an emoji of four bytes prints one range of
      // two units, such as 1-3. Only neighbours are merged; a range that came back later would be
      // written again.
      if (i > 0 && run.sources[i] == run.sources[i - 1]) continue;
      if (!ranges.empty()) ranges += ' ';
      ranges += std::to_string(run.sources[i].begin) + "-" + std::to_string(run.sources[i].end);
    }
    out += ranges;
  }
  return out;
}

TEST(SsmlReader, EachSpokenByteSaysWhereItCameFrom) {
  // Text that was replaced points at the whole element that gave it: the alias am covers 2-26,
  // from the start of the sub tag to the end of its closing tag. When say-as cannot read 1x, each
  // character keeps its own place, 30-31 and 31-32. A collapsed space takes the place of the first
  // one, so the second space in Hi  there belongs to no byte. A break points at its start tag
  // alone, even if an end tag follows.
  static const struct {
    std::string_view document;
    std::string_view sources;
  } kCases[] = {
      {"Hi", "0-1 1-2"},
      {"<speak>Hi</speak>", "7-8 8-9"},
      {"  Hi  there", "2-3 3-4 4-5 6-7 7-8 8-9 9-10 10-11"},
      // A 4-byte character is two units; a 2-byte one, one.
      {"\xC3\xA9\xF0\x9F\x98\x80x", "0-1 1-3 3-4"},
      {"a &amp; b", "0-1 1-2 2-7 7-8 8-9"},
      {"&#x1F600;!", "0-9 9-10"},
      {"a\r\nb", "0-1 1-3 3-4"},
      {"a <![CDATA[&b]]>", "0-1 1-2 11-12 12-13"},
      {"<p>\xF0\x9F\x98\x80 <s>x</s></p>", "3-5 | 9-10"},
      {R"(I <sub alias="am">'m</sub>)", "0-1 1-2 2-26"},
      {R"(<say-as interpret-as="digits">12</say-as>.)", "0-41 41-42"},
      {R"(<say-as interpret-as="digits">1x</say-as>)", "30-31 31-32"},
      {R"(a<break time="1s"/>b)", "0-1 | break 1-19 | 19-20"},
      {R"(a <mark name="m"/>b)", "0-1 1-2 | mark 2-18 | 18-19"},
      {R"(a<break time="1s"></break>b)", "0-1 | break 1-18 | 26-27"},
  };
  for (const auto& c : kCases) {
    const std::variant<SsmlDocument, SsmlError> read = readSsml(c.document);
    // std::get below would throw on an error, so a refused document stops the test here with its
    // text.
    ASSERT_TRUE(std::holds_alternative<SsmlDocument>(read)) << c.document;
    EXPECT_EQ(describeSources(std::get<SsmlDocument>(read)), c.sources) << c.document;
  }
}

TEST(SsmlReader, SettingsFollowTheElementsAroundARun) {
  // Nested prosody settings multiply: 50% around x-fast gives 0.5 * 1.75 = 0.875. A signed
  // percentage is a change, so +10% is 1.1, while 50% without a sign is 0.5. Semitones give
  // 2^(n/12), so -2st is about 0.891, and decibels give 10^(n/20), so +6dB is about 1.995. Six
  // levels of x-fast would come to about 28.7 and are held at kMaxMultiplier.
  static const struct {
    std::string_view document;  // the run spoken is the one holding "x"
    // A pitch in Hz leaves the multiplier at 1. Emphasis moves all three values together, and its
    // level none leaves them alone.
    double rate, pitch, volume;
    // On one voice element the name wins and the gender is dropped. A nested voice replaces both,
    // so an inner gender also clears the outer name. The first entry of languages sets the
    // language, and an empty xml:lang keeps the one outside. Phonemes are taken for ipa or when no
    // alphabet is named, and last only to the end of their element.
    std::string_view language, voiceName, voiceGender, phonemes;
  } kCases[] = {
      {"x", 1, 1, 1, "", "", "", ""},
      {R"(<prosody rate="slow">x</prosody>)", 0.75, 1, 1, "", "", "", ""},
      {R"(<prosody rate="x-fast">x</prosody>)", 1.75, 1, 1, "", "", "", ""},
      {R"(<prosody rate="50%">x</prosody>)", 0.5, 1, 1, "", "", "", ""},
      {R"(<prosody rate="+10%">x</prosody>)", 1.1, 1, 1, "", "", "", ""},
      {R"(<prosody rate="50%"><prosody rate="x-fast">x</prosody></prosody>)", 0.875, 1, 1, "", "", "", ""},
      {R"(<prosody rate="x-slow">a<prosody rate="x-slow">b</prosody>x</prosody>)", 0.5, 1, 1, "", "", "", ""},
      {R"(<prosody pitch="-2st">x</prosody>)", 1, 0.8908987, 1, "", "", "", ""},
      {R"(<prosody pitch="+12st">x</prosody>)", 1, 2, 1, "", "", "", ""},
      {R"(<prosody pitch="x-high" rate="fast">x</prosody>)", 1.25, 1.25, 1, "", "", "", ""},
      {R"(<prosody pitch="200Hz">x</prosody>)", 1, 1, 1, "", "", "", ""},
      {R"(<prosody volume="+6dB">x</prosody>)", 1, 1, 1.9952623, "", "", "", ""},
      {R"(<prosody volume="-6dB">x</prosody>)", 1, 1, 0.5011872, "", "", "", ""},
      {R"(<prosody volume="silent">x</prosody>)", 1, 1, 0, "", "", "", ""},
      {R"(<prosody volume="soft"><prosody volume="loud">x</prosody></prosody>)", 1, 1, 0.705, "", "", "", ""},
      {R"(<prosody volume="50">x</prosody>)", 1, 1, 0.5, "", "", "", ""},
      {R"(<emphasis>x</emphasis>)", 0.92, 1.08, 1.19, "", "", "", ""},
      {R"(<emphasis level="strong">x</emphasis>)", 0.85, 1.15, 1.41, "", "", "", ""},
      {R"(<emphasis level="reduced">x</emphasis>)", 1.1, 0.95, 0.71, "", "", "", ""},
      {R"(<emphasis level="none">x</emphasis>)", 1, 1, 1, "", "", "", ""},
      // Products stay within bounds however deep they nest.
      {(R"(<prosody rate="x-fast"><prosody rate="x-fast"><prosody rate="x-fast"><prosody rate="x-fast">)"
        R"(<prosody rate="x-fast"><prosody rate="x-fast">x</prosody></prosody></prosody></prosody></prosody>)"
        R"(</prosody>)"),
       kMaxMultiplier, 1, 1, "", "", "", ""},
      {R"(<prosody rate="1%"><prosody rate="1%">x</prosody></prosody>)", kMinMultiplier, 1, 1, "", "", "", ""},
      {R"(<speak xml:lang="en-US">x</speak>)", 1, 1, 1, "en-US", "", "", ""},
      {R"(<speak xml:lang="en-US"><lang xml:lang="fr-FR">x</lang></speak>)", 1, 1, 1, "fr-FR", "", "", ""},
      {R"(<p xml:lang="de">x</p>)", 1, 1, 1, "de", "", "", ""},
      {R"(<lang xml:lang="de"><s xml:lang="">x</s></lang>)", 1, 1, 1, "de", "", "", ""},
      {R"(<voice name="espeak-ng:roa/fr">x</voice>)", 1, 1, 1, "", "espeak-ng:roa/fr", "", ""},
      {R"(<voice gender="female">x</voice>)", 1, 1, 1, "", "", "female", ""},
      {R"(<voice gender="robot">x</voice>)", 1, 1, 1, "", "", "", ""},
      {R"(<voice name="a" gender="male">x</voice>)", 1, 1, 1, "", "a", "", ""},
      {R"(<voice name="a"><voice gender="male">x</voice></voice>)", 1, 1, 1, "", "", "male", ""},
      {R"(<voice gender="male"><voice name="b">x</voice></voice>)", 1, 1, 1, "", "b", "", ""},
      {R"(<voice gender="female" languages="fr-FR en-US">x</voice>)", 1, 1, 1, "fr-FR", "", "female", ""},
      {R"(<voice gender="female" xml:lang="it">x</voice>)", 1, 1, 1, "it", "", "female", ""},
      {R"(<phoneme alphabet="ipa" ph="t&#x259;ˈme&#x26A;to&#x28A;">x</phoneme>)", 1, 1, 1, "", "", "",
       "təˈmeɪtoʊ"},
      {R"(<phoneme ph="ks">x</phoneme>)", 1, 1, 1, "", "", "", "ks"},
      {R"(<phoneme alphabet="x-sampa" ph="ks">x</phoneme>)", 1, 1, 1, "", "", "", ""},
      {R"(<phoneme alphabet="ipa" ph="ks">a</phoneme> x)", 1, 1, 1, "", "", "", ""},
  };
  for (const auto& c : kCases) {
    const std::variant<SsmlDocument, SsmlError> read = readSsml(c.document);
    ASSERT_TRUE(std::holds_alternative<SsmlDocument>(read)) << c.document;
    const Speech* found = nullptr;
    for (const SsmlItem& item : std::get<SsmlDocument>(read).items) {
      const Speech* run = std::get_if<Speech>(&item);
      // The last run with an x is kept. In the row with a, b and x it lies after the inner prosody
      // has closed, so the rate must be back at 0.5 and not at the inner 0.25.
      if (run != nullptr && run->text.find('x') != std::string::npos) found = run;
    }
    ASSERT_NE(found, nullptr) << c.document;
    // A reference into read, which stays alive until the end of this pass of the loop.
    const SpeechSettings& s = found->settings;
    // The expected values are rounded to seven decimals, so exact equality would fail for
    // semitones and decibels.
    EXPECT_NEAR(s.rate, c.rate, 1e-6) << c.document;
    EXPECT_NEAR(s.pitch, c.pitch, 1e-6) << c.document;
    EXPECT_NEAR(s.volume, c.volume, 1e-6) << c.document;
    EXPECT_EQ(s.language, c.language) << c.document;
    EXPECT_EQ(s.voiceName, c.voiceName) << c.document;
    EXPECT_EQ(s.voiceGender, c.voiceGender) << c.document;
    EXPECT_EQ(s.phonemes, c.phonemes) << c.document;
    // An opening bracket in the text would mean that markup had been passed on as words.
    EXPECT_EQ(found->text.find('<'), std::string::npos) << c.document;
  }
}

// say-as expands in the language in effect: the request's outside any
// xml:lang, an element's inside one.
TEST(SsmlReader, SayAsExpandsInTheRunsLanguage) {
  // A German request gives the digits 21, but a speak element marked as English turns them into
  // words again. The other way round, a French lang element inside an English request gives 2 1.
  static const struct {
    std::string_view document;
    std::string_view requestLanguage;
    std::string_view items;
  } kCases[] = {
      {R"(<say-as interpret-as="cardinal">21</say-as>)", "", R"(P"twenty-one")"},
      {R"(<say-as interpret-as="cardinal">21</say-as>)", "en-GB", R"(P"twenty-one")"},
      {R"(<say-as interpret-as="cardinal">21</say-as>)", "de-DE", R"(P"21")"},
      {R"(<speak xml:lang="en"><say-as interpret-as="cardinal">21</say-as></speak>)", "de-DE",
       R"(P"twenty-one")"},
      {R"(<lang xml:lang="fr"><say-as interpret-as="digits">21</say-as></lang>)", "en", R"(P"2 1")"},
  };
  for (const auto& c : kCases) {
    ReadOptions options;
    // Only the language is set, and the other options keep their defaults. An empty one is passed
    // on as it is and expands as English.
    options.language = c.requestLanguage;
    const std::variant<SsmlDocument, SsmlError> read = readSsml(c.document, options);
    ASSERT_TRUE(std::holds_alternative<SsmlDocument>(read)) << c.document;
    EXPECT_EQ(describe(std::get<SsmlDocument>(read)), c.items) << c.document << " in " << c.requestLanguage;
  }
}

}  // namespace
}  // namespace zo::service::ssml
