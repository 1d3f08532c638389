// Word and sentence boundaries: where in the text as the host sent it each
// spoken word and sentence lies, and where in the audio it begins.
//
// The engines mark words with byte ranges of the text they were given (the
// trimmed text, whose bytes are those of the request's text as the request
// loop repaired it: controls becoming spaces on the way to the engine keeps
// every byte where it was) and with the sample where the word's sound
// begins. A host slices its own string, so the reply counts UTF-16 code
// units of the text as sent: the units trimmed off its front, then the
// units of the trimmed text. A character that repair made U+FFFD (a lone
// surrogate escape, an ill-formed UTF-8 sequence) is one unit, as it is in
// the host's string once decoded.
//
// Pure functions; any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include "service/reply/reply.h"
#include "service/ssml/ssml_document.h"
#include "wire/audio_buffer.h"

namespace zo::service {

// The UTF-16 length of each prefix of the UTF-8 `text`: element i is the
// number of UTF-16 units of the code points that begin before byte i, so a
// byte inside a code point maps to where that code point begins. `text`
// has size() + 1 entries. Bytes that are not UTF-8 count one unit each.
std::vector<std::uint32_t> utf16Offsets(std::string_view text);

// [start, length, ms] triples, in text order.
struct Boundaries {
  IntTriples words;
  IntTriples sentences;
};

// The boundaries of `text` (the utterance's, valid UTF-8) from the marks of
// its rendering, for audio of `sampleCount` samples at `sampleRate`.
//
// Words: each word mark's range without white space at either end, nor the
// punctuation that opens, closes or quotes it, or ends a clause (Unicode's
// opening, closing and quoting punctuation, its terminal punctuation, "…",
// "¡", "¿"), unless the word is made of nothing else, or the full stop
// that ends an abbreviation with full stops inside ("U.S.", "e.g."); marks
// whose ranges overlap (an engine speaks "123" or "Dr." as several
// words, each with the token's range) make one word of the union of their
// ranges, with the earliest sound; marks outside the text or empty are left
// out. Every range begins and ends at a grapheme cluster (a mark inside one
// takes it whole, and punctuation is trimmed a cluster at a time). Ranges
// that only touch stay apart: words of a text written without spaces touch.
// So the words strictly increase in start, never overlap and are never
// empty.
// Sentences: as the service cuts a long text, where the text's sentence
// rules end one (sentenceEnds in utterance_split.h gives `sentenceEnds`,
// byte offsets) and the engine then starts one: each of those ends moves to
// the engine's first sentence mark at or after it, and that mark's sentence
// begins at the first word at or after it; so does the first word's. Where
// the engine marks no sentence at all, the ends themselves begin sentences.
// So "Mr. Brown", where espeak-ng marks a sentence, stays one, and so does
// "Dr. Li", which the rules end but Festival does not; a sentence the
// engine runs on over "\u0964" (Festival's Hindi voice) is one sentence,
// as its audio makes no pause there.
// A sentence runs from its first word's start to the end of its last word,
// and on over the punctuation that closes it (the kinds left out of words),
// up to the next sentence's first word; its ms is its first word's.
// ms: the whole milliseconds of the word's first sample (a sample past the
// audio counts as its last), floor(sample * 1000 / sampleRate).
// Offsets add `textOffset`, the UTF-16 units before `text` in the host's.
Boundaries boundariesOf(std::string_view text, std::uint32_t textOffset,
                        std::span<const wire::SpeechMark> marks,
                        std::span<const std::size_t> sentenceEnds, std::int64_t sampleRate,
                        std::uint64_t sampleCount);

// The same for the text an SSML document gave the engine, whose byte i came
// from `sources[i]` of the host's text (ssml_document.h): an entry runs from
// where its first byte came from to where its last did, and entries that
// come from one place (the words of a say-as expansion, of a sub's alias)
// are one, with the earliest time. Point marks are not words.
Boundaries boundariesOf(std::string_view text, std::span<const ssml::SourceRange> sources,
                        std::span<const wire::SpeechMark> marks,
                        std::span<const std::size_t> sentenceEnds, std::int64_t sampleRate,
                        std::uint64_t sampleCount);

}  // namespace zo::service
