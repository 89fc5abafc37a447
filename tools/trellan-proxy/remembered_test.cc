#include "tools/trellan-proxy/remembered.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include "tools/trellan-proxy/observer_script.h"

namespace proxy {
namespace {

using ::testing::HasSubstr;
using namespace scripted;

// What a remembered message keeps of its ID and type: inline while they fit, elsewhere when
// not; the ID cut to its first 256 bytes, still told apart from one that differs past them.
TEST(Remembered, KeepsTheIdAndTypeInlineOrApart) {
  struct Case {
    std::string id;
    std::string type;  // kept only when its own
    bool inlined;
    std::string shown;
  };
  const std::string longID(300, 'L');
  for (const Case& c :
       {Case{"M1", "", true, "M1"}, Case{"M1", "ORU^R01^ORU_R01", true, "M1"},
        Case{std::string(24, 'i'), "", true, std::string(24, 'i')},
        Case{std::string(20, 'i'), "ORU^R01", false, std::string(20, 'i')},
        Case{longID, "", false, longID.substr(0, 256) + "..."}, Case{"", "", true, "(none)"}}) {
    SCOPED_TRACE(c.shown);
    const uint8_t ref = c.type.empty() ? 0 : Awaiting::kOwnType;
    Awaiting a(IDRef::Of(c.id), ref, c.type, MonoTime(std::chrono::microseconds(7)), {}, false);
    EXPECT_EQ(a.textInline(), c.inlined);
    EXPECT_EQ(a.shown(), c.shown);
    EXPECT_EQ(a.typeKept(), c.type);
    EXPECT_EQ(a.at(), MonoTime(std::chrono::microseconds(7)));
    EXPECT_TRUE(a.Is(IDRef::Of(c.id)));
    EXPECT_FALSE(a.Is(IDRef::Of(c.id + "x")));
  }
}

// The problems found in a message while it awaits, in the order found, and none once it is
// answered or reported.
TEST(Remembered, KeepsItsProblemsUntilItIsAnsweredOrReported) {
  for (bool longID : {false, true}) {
    SCOPED_TRACE(longID);
    const std::string id = longID ? std::string(100, 'L') : "R1";
    Awaiting a(IDRef::Of(id), 0, "", MonoTime(), {"segments ended by LF"}, true);
    a.addProblem("FS followed by X, not CR");
    EXPECT_EQ(a.problems(),
              (std::vector<std::string>{"segments ended by LF", "FS followed by X, not CR",
                                        "MSH-10 " + a.shown() + " is already awaiting an ACK"}));
    const size_t before = a.held();
    a.dropProblems();
    EXPECT_TRUE(a.problems().empty());
    EXPECT_LT(a.held(), before);
    EXPECT_EQ(a.shown(), longID ? id : "R1");
  }
  Awaiting none(IDRef::Of(""), 0, "", MonoTime(), {}, false);
  EXPECT_EQ(none.problems(), std::vector<std::string>{"no MSH-10"});
}

// A list finds the first message with an ID, and takes any from the middle; what is taken is
// no longer found.
TEST(Remembered, AListFindsTheFirstWithAnIdAndTakesIt) {
  Tracked t;
  auto add = [&](std::string_view id, int64_t us) {
    t.push(Awaiting(IDRef::Of(id), 0, "", MonoTime(std::chrono::microseconds(us)), {}, false));
  };
  add("A", 1);
  add("B", 2);
  add("A", 3);
  add("C", 4);
  EXPECT_EQ(t.find(IDRef::Of("Z")), t.list.end());
  auto a = t.find(IDRef::Of("A"));
  ASSERT_NE(a, t.list.end());
  EXPECT_EQ(a->at(), MonoTime(std::chrono::microseconds(1)));
  EXPECT_EQ(t.take(t.find(IDRef::Of("B"))).id(), "B");
  EXPECT_EQ(t.find(IDRef::Of("B")), t.list.end());
  EXPECT_EQ(t.takeFront().at(), MonoTime(std::chrono::microseconds(1)));
  a = t.find(IDRef::Of("A"));
  ASSERT_NE(a, t.list.end());
  EXPECT_EQ(a->at(), MonoTime(std::chrono::microseconds(3)));
  (void)t.take(a);
  EXPECT_EQ(t.find(IDRef::Of("A")), t.list.end());
  EXPECT_EQ(t.size(), 1u);
  EXPECT_EQ(t.front().id(), "C");
}

// A stalled pair flooded with one MSH-10 (or none) holds what one flooded with distinct short
// IDs holds: the problem every one of those messages has is kept as a bit, not a text.
TEST(Observer, AFloodOfOneControlIdHoldsNoMoreThanDistinctOnes) {
  auto held = [](const std::function<std::string(int)>& id) {
    Observer o({});
    o.Open(1, kSender, kReceiver, at(0));
    for (int i = 0; i < 3 * 4096; i++) {
      o.Bytes(1, Dir::kToReceiver, framed(msg(id(i))), at(i));
      (void)o.Take();
    }
    return o.Held(1);  // 4,096 awaiting, 4,096 reported past the limit
  };
  const size_t distinct = held([](int i) { return "D" + std::to_string(i); });
  EXPECT_LE(held([](int) { return std::string("SAME"); }), distinct + 1024);
  EXPECT_LE(held([](int) { return std::string(); }), distinct + 1024);
  EXPECT_LE(distinct, 2 * 4096 * 80u);
}

TEST(Observer, KeepsLongControlIdsShortAndStillPairsThem) {
  const std::string id(1000, 'I');
  Observed r = run({toReceiver(framed(msg(id))), toSender(framed(ack("AA", id)))});
  EXPECT_EQ(r.printed.lines, "AA  " + std::string(256, 'I') + "...  ADT^A01  0.0 ms  " +
                                 std::string(kSender) + "\n");
  // One byte off at the end is another ID.
  Observed other = run({toReceiver(framed(msg(id))), toSender(framed(ack("AA", id + "J")))});
  EXPECT_EQ(other.tally.mismatched, 1u);
}

// A sender that floods three times the awaiting limit and hears nothing back: the pair keeps
// 4,096 awaiting and 4,096 reported, each in a few dozen bytes, and still pairs every ACK that
// comes for them, in any order, whatever the length of the ID or the variety of MSH-9.
TEST(Observer, RemembersThousandsOfMessagesCompactlyAndStillPairsThem) {
  constexpr int kSent = 3 * 4096;
  Observer o({});
  o.Open(1, kSender, kReceiver, at(0));
  auto id = [](int i) {
    std::string s = "MSG" + std::to_string(100000000000000000 + i);  // 21 bytes
    return i % 1000 == 7 ? s + std::string(300, 'L') : s;            // now and then a long one
  };
  auto type = [](int i) { return "ADT^A" + std::to_string(10 + i % 40) + "^ADT_A01"; };
  auto message = [&](int i) {
    return framed("MSH|^~\\&|SND|FAC|RCV|FAC|20260101000000||" + type(i) + "|" + id(i) +
                  "|P|2.5\rPID|1||123\r");
  };
  for (int i = 0; i < kSent; i++) {
    o.Bytes(1, Dir::kToReceiver, message(i), at(i));
    (void)o.Take();
  }
  EXPECT_EQ(o.tally().untracked, static_cast<uint64_t>(kSent - 4096));
  EXPECT_LE(o.Held(1), 2 * 4096 * 96);

  auto answer = [&](int i, int64_t us) {
    o.Bytes(1, Dir::kToSender, framed(ack("AA", id(i))), at(us));
    return print(o.Take()).lines;
  };
  auto shown = [&](int i) { return i % 1000 == 7 ? id(i).substr(0, 256) + "..." : id(i); };
  // Dropped from the awaiting, kept as reported: late, with its own type and time.
  EXPECT_EQ(answer(7007, 20'000),
            "AA  " + shown(7007) + "  " + type(7007) + "  " +
                Millis(Nanos(20'000'000 - 7'007'000)) +
                "  192.0.2.7:40312  [late: the message was no longer tracked]\n");
  EXPECT_EQ(answer(5000, 20'000).substr(0, 44), "AA  " + id(5000) + "  " + type(5000) + "  ");
  // Past both lists: it may answer one of them; nothing tells, and it is no mismatch.
  EXPECT_THAT(answer(3, 20'000),
              HasSubstr("[matches no message still kept; it may answer one of 4096 earlier "
                        "messages no longer kept]"));
  EXPECT_EQ(o.tally().mismatched, 0u);
  EXPECT_EQ(o.tally().unknownAcks, 1u);
  EXPECT_THAT(o.Summary(), HasSubstr("; 0 mismatched ACKs, 1 ACK that may answer messages no "
                                     "longer kept; "));

  // The awaiting ones answered from the last back, then every third from the first: each
  // pairs once.
  std::vector<int> order;
  for (int i = kSent - 1; i >= kSent - 100; i--) order.push_back(i);
  for (int k = 0; k < 3; k++) {
    for (int i = kSent - 4096 + k; i < kSent - 100; i += 3) order.push_back(i);
  }
  for (int i : order) {
    std::string line = answer(i, 30'000);
    ASSERT_EQ(line.substr(0, 4 + shown(i).size() + 2 + type(i).size()),
              "AA  " + shown(i) + "  " + type(i))
        << i;
  }
  EXPECT_EQ(o.tally().codes.at("AA"), 4096u);
  EXPECT_EQ(o.tally().mismatched, 0u);
  EXPECT_FALSE(o.Busy(1));
  EXPECT_LE(o.Held(1), 4096 * 96);
}

}  // namespace
}  // namespace proxy
