/*
 * Turns requests into compact JSON text and service replies into plain structs, with no state kept
 * between calls. Each request function streams its keys through a Writer into a local Buffer and
 * returns a copy of the bytes. parseReply goes the other way: it builds a Document, then pulls
 * fields out through small lookup helpers that fall back to a default instead of failing. Line
 * feeds and the reply marker are left to the caller.
 */
#include "protocol.h"

// Before RapidJSON's reader and writer: it mends their stack's room check.
#include "common/json_allocator.h"

#include <rapidjson/document.h>
#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>

namespace zo::say {
namespace {

// The working stacks live on the channel's JsonAllocator, as the service's
// own reader and writer do.
using Buffer = rapidjson::GenericStringBuffer<rapidjson::UTF8<>, common::JsonAllocator>;
using Writer = rapidjson::Writer<Buffer, rapidjson::UTF8<>, rapidjson::UTF8<>, common::JsonAllocator>;
using Document = rapidjson::GenericDocument<rapidjson::UTF8<>, rapidjson::MemoryPoolAllocator<>,
                                            common::JsonAllocator>;

// Passes the length explicitly because a string_view need not end in a zero byte.
void key(Writer& writer, std::string_view name) {
  writer.Key(name.data(), static_cast<rapidjson::SizeType>(name.size()));
}

// The Writer escapes quotes, backslashes and control characters, so a line feed inside the value
// cannot break the one-line framing.
void string(Writer& writer, std::string_view value) {
  writer.String(value.data(), static_cast<rapidjson::SizeType>(value.size()));
}

std::string text(const rapidjson::Value& object, const char* name) {
  const auto member = object.FindMember(name);
  if (member == object.MemberEnd() || !member->value.IsString()) return {};
  return {member->value.GetString(), member->value.GetStringLength()};
}

// Numbers are not converted: 7 gives 7, but 7.0 and "7" both give 0. A caller that must tell 0
// from absent has to look the member up itself, as parseReply does for "part".
std::int64_t integer(const rapidjson::Value& object, const char* name) {
  const auto member = object.FindMember(name);
  if (member == object.MemberEnd() || !member->value.IsInt64()) return 0;
  return member->value.GetInt64();
}

bool flag(const rapidjson::Value& object, const char* name) {
  const auto member = object.FindMember(name);
  // The type test must come first, since GetBool may only be called on a boolean.
  return member != object.MemberEnd() && member->value.IsBool() && member->value.GetBool();
}

// [[0,5,120],[6,4,480]]
std::vector<Mark> marks(const rapidjson::Value& object, const char* name) {
  std::vector<Mark> found;
  const auto member = object.FindMember(name);
  if (member == object.MemberEnd() || !member->value.IsArray()) return found;
  for (const rapidjson::Value& entry : member->value.GetArray()) {
    // A malformed entry is skipped and the others keep their order: [[0,5,120],[6,4]] gives the
    // single mark {0,5,120}.
    if (!entry.IsArray() || entry.Size() != 3) continue;
    const auto& start = entry[0];
    const auto& length = entry[1];
    const auto& ms = entry[2];
    if (!start.IsInt64() || !length.IsInt64() || !ms.IsInt64()) continue;
    found.push_back({start.GetInt64(), length.GetInt64(), ms.GetInt64()});
  }
  return found;
}

}  // namespace

std::string voicesRequest(std::int64_t id) {
  // {"id":7,"cmd":"voices"}
  Buffer buffer;
  Writer writer(buffer);
  writer.StartObject();
  key(writer, "id");
  writer.Int64(id);
  key(writer, "cmd");
  string(writer, "voices");
  writer.EndObject();
  // The buffer dies with this function, so its bytes are copied out here, after EndObject has
  // completed the text.
  return {buffer.GetString(), buffer.GetSize()};
}

std::string cancelRequest(std::int64_t id) {
  // {"cmd":"cancel","id":7}
  Buffer buffer;
  Writer writer(buffer);
  writer.StartObject();
  key(writer, "cmd");
  string(writer, "cancel");
  key(writer, "id");
  writer.Int64(id);
  writer.EndObject();
  return {buffer.GetString(), buffer.GetSize()};
}

// Appends options in a fixed order, each only when set, so default options give just "id" and
// "text".
std::string speakRequest(std::int64_t id, std::string_view text, const SpeakOptions& options) {
  // {"id":7,"text":"Hi.","voice":"flite:cmu_us_slt","lang":"en-US","rate":0.5,"pitch":1.0,"sampleRate":16000,
  //  "boundaries":true,"volume":0.5,"ssml":true,"stream":true}
  Buffer buffer;
  Writer writer(buffer);
  writer.StartObject();
  key(writer, "id");
  writer.Int64(id);
  key(writer, "text");
  string(writer, text);
  if (!options.voice.empty()) {
    key(writer, "voice");
    string(writer, options.voice);
  }
  if (!options.lang.empty()) {
    key(writer, "lang");
    string(writer, options.lang);
  }
  // Tests whether a value is present, not what it is: a rate of 0.0 is still sent.
  if (options.rate) {
    key(writer, "rate");
    writer.Double(*options.rate);
  }
  if (options.pitch) {
    key(writer, "pitch");
    writer.Double(*options.pitch);
  }
  if (options.sampleRate) {
    key(writer, "sampleRate");
    writer.Uint(*options.sampleRate);
  }
  // False is expressed by leaving the key out, so true is the only value ever written for the
  // boolean options.
  if (options.boundaries) {
    key(writer, "boundaries");
    writer.Bool(true);
  }
  if (options.volume) {
    key(writer, "volume");
    writer.Double(*options.volume);
  }
  if (options.ssml) {
    key(writer, "ssml");
    writer.Bool(true);
  }
  if (options.stream) {
    key(writer, "stream");
    writer.Bool(true);
  }
  writer.EndObject();
  return {buffer.GetString(), buffer.GetSize()};
}

std::optional<Reply> parseReply(std::string_view json) {
  Document document;
  // Anything but white space after the first JSON value counts as a parse error too.
  document.Parse(json.data(), json.size());
  // The only rejection: an empty object {} passes and gives a Reply with every field at its
  // default.
  if (document.HasParseError() || !document.IsObject()) return std::nullopt;
  Reply reply;
  reply.ready = flag(document, "ready");
  reply.id = integer(document, "id");
  reply.ok = flag(document, "ok");
  reply.error = text(document, "error");
  reply.wav = text(document, "wav");
  reply.voice = text(document, "voice");
  reply.ms = integer(document, "ms");
  reply.done = flag(document, "done");
  reply.parts = integer(document, "parts");
  // Looked up through a const reference, as text() and integer() do: the
  // const iterators compare without C++20's reversed-operator ambiguity.
  const rapidjson::Value& root = document;
  reply.words = marks(root, "words");
  reply.sentences = marks(root, "sentences");
  const auto isArray = [&](const char* name) {
    const auto member = root.FindMember(name);
    return member != root.MemberEnd() && member->value.IsArray();
  };
  // marks() returns an empty vector both for a missing member and for an empty array. This flag
  // separates them: "words":[] with "sentences":[] gives true and two empty vectors.
  reply.marked = isArray("words") && isArray("sentences");
  // Stays unset when absent, because 0 is a valid part number.
  const auto part = root.FindMember("part");
  if (part != root.MemberEnd() && part->value.IsInt64()) reply.part = part->value.GetInt64();
  // {"id":1,"ok":true,"voices":[{"id":"...","name":"...","lang":"en-US","quality":2,"gender":2},...]}
  const auto voices = root.FindMember("voices");
  if (voices != root.MemberEnd() && voices->value.IsArray()) {
    for (const rapidjson::Value& entry : voices->value.GetArray()) {
      // integer() and text() need an object to search, so other entries are skipped.
      if (!entry.IsObject()) continue;
      reply.voices.push_back({text(entry, "id"), text(entry, "name"), text(entry, "lang"),
                              static_cast<int>(integer(entry, "quality")),
                              static_cast<int>(integer(entry, "gender"))});
    }
  }
  return reply;
}

}  // namespace zo::say
