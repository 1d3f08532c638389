// The white space and punctuation of flite's and Festival's tokenizers.
//
// flite's US English voices split text as Festival does by default: tokens
// are runs between white space, and these characters come off a token's ends
// as its punctuation. Both engines' text shaping bounds tokens and runs of
// punctuation by them.
#pragma once

namespace zo::worker {

inline bool isTokenSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

inline bool isTokenPunctuation(char c) {
  switch (c) {
    case '"': case '\'': case '`': case '.': case ',': case ':': case ';':
    case '!': case '?': case '(': case ')': case '{': case '}': case '[': case ']':
      return true;
    default:
      return false;
  }
}

}  // namespace zo::worker
