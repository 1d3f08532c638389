// A reply object and its reply line.
//
// A reply is a string-keyed map of JSON values: 64-bit integers, booleans,
// strings, arrays of replies, arrays of integer triples, arrays of
// [string, integer] pairs, and base64 text.
// Its line is the marker "__ZO_TTS__", the compact JSON of the object, and
// one line feed; strings are escaped as JSON requires, so the line holds no
// other line feed.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace zo::service {

inline constexpr std::string_view kReplyMarker = "__ZO_TTS__";

// Text made only of the base64 alphabet and '=': written into the line as it
// is, with no escaping pass over what may be megabytes. It may be held in
// pieces, written one after another, so that a long text is never copied to
// be joined.
struct Base64Text {
  Base64Text() = default;
  Base64Text(std::string text) { pieces.push_back(std::move(text)); }  // NOLINT: one piece
  explicit Base64Text(std::vector<std::string> texts) : pieces(std::move(texts)) {}
  // The whole text in one string. Throws std::bad_alloc.
  std::string joined() const;

  std::vector<std::string> pieces;
};

// [[1,2,3],[4,5,6]]
using IntTriples = std::vector<std::array<std::int64_t, 3>>;

// [["a",1],["b",2]]
using NamedTimes = std::vector<std::pair<std::string, std::int64_t>>;

class Reply;
using ReplyArray = std::vector<Reply>;
using ReplyValue = std::variant<std::int64_t, bool, std::string, ReplyArray, Base64Text, IntTriples, NamedTimes>;

class Reply {
 public:
  // Sets `key` to `value`, replacing an earlier value of the same key. When
  // memory runs out it throws nothing: the reply is marked incomplete, and
  // its line cannot be built.
  Reply& set(std::string_view key, ReplyValue value) noexcept;

  const ReplyValue* find(std::string_view key) const;
  const std::vector<std::pair<std::string, ReplyValue>>& members() const { return members_; }
  // False when a set() on this reply failed for want of memory.
  bool complete() const { return complete_; }

 private:
  std::vector<std::pair<std::string, ReplyValue>> members_;
  bool complete_ = true;
};

// Members are written in the order they were first set, except that base64
// members come last, after all the others.
//
// The reply line in pieces which, written in order, make the whole line:
// `head`, then for each base64 member its text's pieces (referenced, not
// copied: they may be megabytes) and the JSON that follows it. Valid while the reply lives.
struct ReplyLinePieces {
  struct Payload {
    std::vector<std::string_view> texts;  // the base64 text's pieces
    std::string after;
  };
  std::string head;
  std::vector<Payload> payloads;
};

// nullopt when the reply cannot be serialised (a string that is not UTF-8;
// the reply, or one in an array of it, is incomplete) or memory runs out: it
// throws nothing.
std::optional<ReplyLinePieces> replyLinePieces(const Reply& reply) noexcept;

}  // namespace zo::service
