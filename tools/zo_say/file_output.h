// Writing a file whole or not at all.
//
// zo-say writes its WAV and its subtitles only once they are complete; a
// write that fails part-way (a full disk, a file size limit) must leave the
// file as it was, not cut short.
#pragma once

#include <string>
#include <string_view>

namespace zo::say {

// Makes `bytes` the content of `path`: written to a new file beside it (same
// directory, so that the rename cannot cross file systems; created with mode
// 0666 less the umask, as any new file), closed, then renamed over `path`.
// On failure the temporary file is removed and `path` is left as it was.
// A `path` that names a symbolic link replaces the file the link points to;
// one that names something other than a regular file (a device such as
// /dev/null, a FIFO) cannot be replaced and is written in place.
// Gives why the file could not be written (strerror's text), or empty.
std::string replaceFile(const std::string& path, std::string_view bytes);

}  // namespace zo::say
