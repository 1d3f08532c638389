// Engine text: a request's text as the engines are given it.
//
// The engines read plain UTF-8 through C interfaces: NUL cannot cross them,
// and the other C0 controls and DEL would be acted on, so each of these
// bytes becomes a space. The replacement is byte for byte, so every offset
// into the text (the pieces' ranges, the word marks) stays where it was. The
// service makes engine text of a request's text before it cuts the text into
// pieces or sends it to a worker, so that both read the same text; a
// worker's kSpeak frame carries nothing else (see worker_protocol.h).
//
// Pure functions; any thread.
#pragma once

#include <string>
#include <string_view>

namespace zo::wire {

// `text` with every byte below 0x20, and 0x7f, replaced by a space. Every
// other byte stays as it is, ill-formed UTF-8 included (no byte of a
// multi-byte UTF-8 sequence is below 0x80).
std::string engineText(std::string_view text);

// True when `text` is engine text already: engineText would leave it as it is.
bool isEngineText(std::string_view text);

}  // namespace zo::wire
