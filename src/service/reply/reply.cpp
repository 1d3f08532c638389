/*
 * Turns a Reply into the pieces of one output line: the marker, a JSON object and a newline.
 * Members gathered through set pass through writeObject and writeValue, which call each other for
 * nested replies; buildPieces then splices the top-level base64 members in before the closing
 * brace. A false from any step travels up to replyLinePieces, which gives no line at all instead
 * of part of one. A reply that ran out of memory in set ends the same way, since writeObject
 * checks complete() first.
 */
#include "service/reply/reply.h"

#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>

#include <exception>

#include "common/json_allocator.h"

namespace zo::service {

namespace {

// Validating the encoding makes the writer refuse a string that is not UTF-8,
// which drops the whole reply instead of putting broken text on the line.
using JsonBuffer = rapidjson::GenericStringBuffer<rapidjson::UTF8<>, common::JsonAllocator>;
using JsonWriter = rapidjson::Writer<JsonBuffer, rapidjson::UTF8<>, rapidjson::UTF8<>, common::JsonAllocator,
                                     rapidjson::kWriteValidateEncodingFlag>;

// skipBase64 holds for this object's own members only: writeValue passes false for the elements of
// an array, so base64 nested there stays inside the JSON.
bool writeObject(JsonWriter& w, const Reply& reply, bool skipBase64);

bool writeValue(JsonWriter& w, const ReplyValue& value) {
  if (auto* i = std::get_if<std::int64_t>(&value)) return w.Int64(*i);
  if (auto* b = std::get_if<bool>(&value)) return w.Bool(*b);
  if (auto* s = std::get_if<std::string>(&value))
    return w.String(s->data(), static_cast<rapidjson::SizeType>(s->size()));
  if (auto* b64 = std::get_if<Base64Text>(&value)) {
    // Only base64 inside an array element gets here, as buildPieces skips the top-level ones.
    // String needs one contiguous run, hence the joined copy.
    const std::string text = b64->joined();
    return w.String(text.data(), static_cast<rapidjson::SizeType>(text.size()));
  }
  if (auto* triples = std::get_if<IntTriples>(&value)) {
    if (!w.StartArray()) return false;
    for (const auto& triple : *triples) {
      if (!w.StartArray()) return false;
      for (std::int64_t v : triple)
        if (!w.Int64(v)) return false;
      if (!w.EndArray(3)) return false;
    }
    return w.EndArray(static_cast<rapidjson::SizeType>(triples->size()));
  }
  if (auto* named = std::get_if<NamedTimes>(&value)) {
    if (!w.StartArray()) return false;
    for (const auto& [name, time] : *named) {
      if (!w.StartArray() || !w.String(name.data(), static_cast<rapidjson::SizeType>(name.size())) ||
          !w.Int64(time) || !w.EndArray(2))
        return false;
    }
    return w.EndArray(static_cast<rapidjson::SizeType>(named->size()));
  }
  const auto& array = std::get<ReplyArray>(value);
  if (!w.StartArray()) return false;
  for (const Reply& element : array)
    if (!writeObject(w, element, false)) return false;
  return w.EndArray(static_cast<rapidjson::SizeType>(array.size()));
}

bool writeObject(JsonWriter& w, const Reply& reply, bool skipBase64) {
  if (!reply.complete() || !w.StartObject()) return false;
  for (const auto& [key, value] : reply.members()) {
    if (skipBase64 && std::holds_alternative<Base64Text>(value)) continue;
    if (!w.Key(key.data(), static_cast<rapidjson::SizeType>(key.size())) || !writeValue(w, value))
      return false;
  }
  return w.EndObject();
}

// Each key gets a writer of its own, as a writer takes one root value. The text reaches `out` only
// after the whole string has passed the encoding check, so a refused key adds nothing.
bool appendJsonString(std::string& out, std::string_view s) {
  JsonBuffer buffer;
  JsonWriter w(buffer);
  if (!w.String(s.data(), static_cast<rapidjson::SizeType>(s.size()))) return false;
  out.append(buffer.GetString(), buffer.GetSize());
  return true;
}

}  // namespace

std::string Base64Text::joined() const {
  std::size_t size = 0;
  for (const std::string& piece : pieces) size += piece.size();
  std::string text;
  text.reserve(size);
  for (const std::string& piece : pieces) text.append(piece);
  return text;
}

// A key set again keeps its first position and takes the new value, so no key appears twice in the
// object.
Reply& Reply::set(std::string_view key, ReplyValue value) noexcept {
  for (auto& member : members_) {
    if (member.first == key) {
      member.second = std::move(value);
      return *this;
    }
  }
  try {
    members_.emplace_back(std::string(key), std::move(value));
  } catch (...) {
    // Only allocation can fail here. The caller goes on setting members and
    // hands the reply to emit, which then writes nothing.
    complete_ = false;
  }
  return *this;
}

const ReplyValue* Reply::find(std::string_view key) const {
  for (const auto& member : members_)
    if (member.first == key) return &member.second;
  return nullptr;
}

namespace {

std::optional<ReplyLinePieces> buildPieces(const Reply& reply) {
  // Everything but the base64 members goes through the JSON writer; each
  // base64 member is spliced in after it:
  // {"id":7,"ok":true} becomes {"id":7,"ok":true,"wav":"UklGR..."}
  JsonBuffer buffer;
  JsonWriter w(buffer);
  if (!writeObject(w, reply, true)) return std::nullopt;
  std::string_view json(buffer.GetString(), buffer.GetSize());

  ReplyLinePieces pieces;
  pieces.head.reserve(kReplyMarker.size() + json.size() + 16);
  pieces.head.append(kReplyMarker);
  pieces.head.append(json.substr(0, json.size() - 1));
  // Where the next key is appended: head at first, then the last payload's `after`. With base64
  // members a and b, head ends in "a":" and the first `after` grows from " to ","b":" while the
  // second ends the line.
  std::string* glue = &pieces.head;
  // With no other members the JSON is {} (2 bytes), and the first spliced member takes no comma.
  bool first = json.size() == 2;
  for (const auto& [key, value] : reply.members()) {
    auto* b64 = std::get_if<Base64Text>(&value);
    if (b64 == nullptr) continue;
    if (!first) glue->push_back(',');
    first = false;
    if (!appendJsonString(*glue, key)) return std::nullopt;
    glue->append(":\"");
    // This may move the earlier payloads and leave glue dangling, so glue is not used again until
    // it points into the new one.
    ReplyLinePieces::Payload& payload = pieces.payloads.emplace_back();
    // Base64 characters need no JSON escapes, so the texts go in raw. They refer to the reply's
    // own strings, which must stay alive and unchanged until the line is written.
    payload.texts.assign(b64->pieces.begin(), b64->pieces.end());
    payload.after = "\"";
    glue = &pieces.payloads.back().after;
  }
  glue->append("}\n");
  return pieces;
}

}  // namespace

std::optional<ReplyLinePieces> replyLinePieces(const Reply& reply) noexcept {
  try {
    return buildPieces(reply);
  } catch (const std::exception&) {
    // Memory ran out (the writer's allocator, a string, the payload list).
    return std::nullopt;
  }
}

}  // namespace zo::service
