/*
 * Checks that several requests can be in flight at once while their parts are handed on strictly
 * in request order. A StreamOrder gets a request count and a window; nextToSend marks requests as
 * sent, addPart and finish record what comes back, and take hands on what is ready. Sending has to
 * come first, because a part of an unsent request is refused. The cases share no state: each works
 * on a StreamOrder of its own.
 */
#include "stream_order.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace zo::say {
namespace {

// Sixteens are rounded up before the two are added: 17 processors give 2 + 2 = 4, and 128 give 8 +
// 2 = 10. Counts of 0 and -1 give 3, the same as one processor.
TEST(RequestWindow, KeepsARequestForEverySixteenProcessorsAndTwoBehind) {
  static const struct {
    long processors;
    std::size_t window;
  } kCases[] = {{-1, 3}, {0, 3}, {1, 3}, {2, 3}, {15, 3}, {16, 3}, {17, 4}, {32, 4}, {33, 5}, {128, 10}};
  for (const auto& c : kCases) EXPECT_EQ(requestWindow(c.processors), c.window) << c.processors;
}

// Takes everything that is ready, written as "R:wav" for a part of request
// R and "R|" for its end.
std::string takeAll(StreamOrder& order) {
  std::string taken;
  // An empty result means nothing is ready now, not that the order is done; a later event can make
  // more ready.
  while (auto handed = order.take())
    taken += std::to_string(handed->request) + (handed->wav ? ":" + *handed->wav + " " : "| ");
  return taken;
}

TEST(StreamOrder, SendsNoMoreThanTheWindowAheadOfWhatIsHandedOn) {
  StreamOrder order(5, 2);
  EXPECT_EQ(order.nextToSend(), 0u);
  EXPECT_EQ(order.nextToSend(), 1u);
  EXPECT_EQ(order.nextToSend(), std::nullopt) << "two in flight";
  // Request 1 finishing first frees no room: request 0 is not handed on.
  ASSERT_TRUE(order.addPart(1, 0, "b"));
  // The second argument is how many parts the request had, not the number of its last part.
  ASSERT_TRUE(order.finish(1, 1));
  EXPECT_EQ(takeAll(order), "");
  EXPECT_EQ(order.nextToSend(), std::nullopt);
  ASSERT_TRUE(order.addPart(0, 0, "a"));
  EXPECT_EQ(takeAll(order), "0:a ");
  EXPECT_EQ(order.nextToSend(), std::nullopt) << "request 0 is not done yet";
  ASSERT_TRUE(order.finish(0, 1));
  // The end of request 0 also releases the part and end held for request 1. With both handed on,
  // two places are free, so 2 and 3 may be sent but 4 may not.
  EXPECT_EQ(takeAll(order), "0| 1:b 1| ");
  EXPECT_EQ(order.nextToSend(), 2u);
  EXPECT_EQ(order.nextToSend(), 3u);
  EXPECT_EQ(order.nextToSend(), std::nullopt);
  EXPECT_FALSE(order.done());
}

TEST(StreamOrder, HandsPartsOnInTextOrderWhateverOrderTheyCome) {
  // Events on three requests, all sent (window 3): "pR" is the next part of
  // request R (its text "R" and its number), "dR" its end.
  static const struct {
    std::vector<std::string> events;
    std::string handed;  // after every event, what became ready
  } kCases[] = {
      {{"p0", "d0", "p1", "d1", "p2", "d2"}, "0:00 0| 1:10 1| 2:20 2| "},
      {{"p2", "p1", "p2", "d2", "d1", "p0", "d0"}, "0:00 0| 1:10 1| 2:20 2:21 2| "},
      {{"p0", "p1", "p0", "p1", "d1", "d0", "p2", "d2"}, "0:00 0:01 0| 1:10 1:11 1| 2:20 2| "},
      {{"p1", "d1", "p2", "d2", "p0", "p0", "p0", "d0"}, "0:00 0:01 0:02 0| 1:10 1| 2:20 2| "},
  };
  for (const auto& c : kCases) {
    StreamOrder order(3, 3);
    // An optional holding request 0 is still true, so the loop stops only at nullopt, with all
    // three requests sent.
    while (order.nextToSend()) {
    }
    // The next part number of each request, which is also the count that finish expects.
    std::size_t parts[3] = {0, 0, 0};
    std::string handed;
    std::string script;
    for (const std::string& event : c.events) {
      script += event + " ";
      const auto request = static_cast<std::size_t>(event[1] - '0');
      if (event[0] == 'p') {
        ASSERT_TRUE(order.addPart(request, parts[request], std::to_string(request) + std::to_string(parts[request])))
            << script;
        ++parts[request];
      } else {
        ASSERT_TRUE(order.finish(request, parts[request])) << script;
      }
      // Draining after each event shows that nothing comes early: in the second case the first
      // five events yield nothing, and the last "d0" releases requests 1 and 2 whole.
      handed += takeAll(order);
    }
    EXPECT_EQ(handed, c.handed) << script;
    EXPECT_TRUE(order.done()) << script;
    EXPECT_EQ(order.heldBytes(), 0u) << script;
  }
}

TEST(StreamOrder, HoldsOnlyThePartsOfLaterRequests) {
  StreamOrder order(3, 2);
  order.nextToSend();
  order.nextToSend();
  ASSERT_TRUE(order.addPart(1, 0, std::string(1000, 'x')));
  ASSERT_TRUE(order.addPart(1, 1, std::string(500, 'x')));
  EXPECT_EQ(order.heldBytes(), 1500u);
  ASSERT_TRUE(order.addPart(0, 0, std::string(300, 'x')));
  // Request 0 is first in turn, yet its 300 bytes count as held until they are taken.
  EXPECT_EQ(order.heldBytes(), 1800u);
  ASSERT_TRUE(order.take());
  EXPECT_EQ(order.heldBytes(), 1500u) << "the first request's part is taken at once";
  ASSERT_TRUE(order.finish(0, 1));
  while (order.take()) {
  }
  EXPECT_EQ(order.heldBytes(), 0u);
  // Request 1 has had both parts taken but no end, so it is still in flight; request 2 was never
  // sent.
  EXPECT_EQ(order.inFlight(), std::vector<std::size_t>{1});
}

TEST(StreamOrder, RefusesWhatTheServiceCannotHaveSent) {
  static const struct {
    const char* what;
    bool (*act)(StreamOrder&);
  } kCases[] = {
      {"a part out of order", [](StreamOrder& o) { return o.addPart(0, 1, "x"); }},
      {"a part number again", [](StreamOrder& o) { return o.addPart(0, 0, "x") && o.addPart(0, 0, "y"); }},
      {"a part of a request not sent", [](StreamOrder& o) { return o.addPart(2, 0, "x"); }},
      {"an end after more parts than came", [](StreamOrder& o) { return o.addPart(0, 0, "x") && o.finish(0, 2); }},
      {"an end after fewer parts than came", [](StreamOrder& o) { return o.addPart(0, 0, "x") && o.finish(0, 0); }},
      {"a part after the end", [](StreamOrder& o) { return o.finish(1, 0) && o.addPart(1, 0, "x"); }},
      {"an end twice", [](StreamOrder& o) { return o.finish(1, 0) && o.finish(1, 0); }},
      {"a request past the last", [](StreamOrder& o) { return o.addPart(7, 0, "x"); }},
  };
  for (const auto& c : kCases) {
    // A window of 2 leaves request 2 unsent, which the third case relies on.
    StreamOrder order(3, 2);
    order.nextToSend();
    order.nextToSend();
    EXPECT_FALSE(c.act(order)) << c.what;
  }
  // And the same steps done right are taken.
  StreamOrder order(3, 2);
  order.nextToSend();
  order.nextToSend();
  // A request may end without any parts, as request 1 does here.
  EXPECT_TRUE(order.addPart(0, 0, "x") && order.addPart(0, 1, "y") && order.finish(0, 2) && order.finish(1, 0));
  EXPECT_EQ(order.inFlight(), std::vector<std::size_t>{});
  // Nothing has been taken yet, so this count follows finish, not take.
  EXPECT_EQ(order.finished(), 2u);
}

}  // namespace
}  // namespace zo::say
