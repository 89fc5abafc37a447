/*
 * Compares the whole text of a nearly full record, so a change in key order, escaping or number
 * format shows up here.
 */
#include "tools/trellan-proxy/log_record.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>

namespace proxy {
namespace {

TEST(RecordJSON, WritesEveryKeyAndEscapesStrings) {
  using namespace std::chrono;
  Record r{.time = WallTime(sys_days(2026y / 12 / 16) + 10h + 123456us),
           .conn = 3,
           .event = EventKind::kProblem,
           .dir = Dir::kToReceiver,
           .sender = "[::1]:5000",
           .receiver = "h:1",
           .bytes = 12,
           .controlID = std::string("q\"b\\s\r\n\t\x01\x7f") + "\xc3\xa9\xff",
           .type = "ADT^A01",
           .ackCode = "AA",
           .ackFor = "M1",
           .latency = 30s,
           .problems = {"one", "two"},
           .offset = 4096};
  // ackOffset and tls are not set above, so their keys must be missing from the text.
  EXPECT_EQ(RecordJSON(r),
            "{\"time\":\"2026-12-16T10:00:00.123456Z\",\"conn\":3,\"event\":\"problem\","
            "\"dir\":\"to-receiver\",\"sender\":\"[::1]:5000\",\"receiver\":\"h:1\","
            "\"bytes\":12,\"control_id\":\"q\\\"b\\\\s\\r\\n\\t\\u0001\\u007f\xc3\xa9\\u00ff\","
            "\"type\":\"ADT^A01\",\"ack_code\":\"AA\",\"ack_for\":\"M1\",\"latency_ms\":30000.000,"
            "\"problems\":[\"one\",\"two\"],\"offset\":4096}\n");
}

}  // namespace
}  // namespace proxy
