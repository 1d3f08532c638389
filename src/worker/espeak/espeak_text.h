// The text as espeak-ng is given it: engine text (wire/engine_text.h) with
// what espeak-ng's own reading cannot be trusted with put as it can read it.
//
// espeak-ng reads an emoji and the skin-tone modifier after it (U+1F3FB to
// U+1F3FF, "👍🏽") as one word, and in several of its languages (Irish,
// Scottish Gaelic, Hindi, Kyrgyz, Burmese) looks that word up in memory it
// never set: the rendering crashed at random or came out in two ways. Each
// modifier becomes spaces, so the emoji is read as it is alone ("thumbs
// up"). The replacement is byte for byte: every offset into the text (a
// range's ends, the word marks) stays where it was, and a text without such
// a modifier is left as it is.
//
// Pure functions; any thread.
#pragma once

#include <string>
#include <string_view>

namespace zo::worker {

// `text` with each emoji modifier's four bytes replaced by four spaces.
std::string espeakText(std::string_view text);

}  // namespace zo::worker
