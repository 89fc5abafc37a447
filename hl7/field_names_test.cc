/*
 * Checks the field name lookup in two ways: exact names for a sample of fields, and the mere
 * presence of a name for field 1 of each listed segment.
 */
#include "hl7/field_names.h"

#include <gtest/gtest.h>

namespace hl7 {
namespace {

TEST(FieldName, NamesTheFieldsOfCommonSegments) {
  struct Case {
    const char* segment;
    int64_t field;
    const char* want;
  };
  // The empty names mark the edges of the table: MSH-22 is past the last field, ZPD is a
  // Z-segment, and 0 and -1 lie below the first field number.
  const Case cases[] = {
      {"MSH", 1, "Field Separator"},
      {"MSH", 9, "Message Type"},
      {"MSH", 10, "Message Control ID"},
      {"MSH", 18, "Character Set"},
      {"MSH", 21, "Message Profile Identifier"},
      {"MSH", 22, ""},
      {"PID", 3, "Patient Identifier List"},
      {"PID", 5, "Patient Name"},
      {"PID", 39, "Tribal Citizenship"},
      {"PV1", 3, "Assigned Patient Location"},
      {"PV1", 44, "Admit Date/Time"},
      {"OBX", 5, "Observation Value"},
      {"OBR", 4, "Universal Service Identifier"},
      {"ORC", 1, "Order Control"},
      {"MSA", 2, "Message Control ID"},
      {"ERR", 3, "HL7 Error Code"},
      {"IN1", 36, "Policy Number"},
      {"GT1", 57, "VIP Indicator"},
      {"SPM", 4, "Specimen Type"},
      {"ZPD", 1, ""},
      {"PID", 0, ""},
      {"PID", -1, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.segment) + "-" + std::to_string(c.field));
    EXPECT_EQ(FieldName(c.segment, c.field), c.want);
  }
}

// Shows that a segment is in the table at all; a wrong name for its field 1 would still pass here.
TEST(FieldName, KnowsEverySegmentOfTheList) {
  for (const char* seg :
       {"MSH", "EVN", "PID", "PD1", "NK1", "PV1", "PV2", "MRG", "ORC", "OBR", "OBX", "NTE", "AL1",
        "DG1", "PR1", "IN1", "GT1", "SCH", "AIG", "AIL", "AIP", "TXA", "SPM", "MSA", "ERR"}) {
    SCOPED_TRACE(seg);
    EXPECT_FALSE(FieldName(seg, 1).empty());
  }
}

}  // namespace
}  // namespace hl7
