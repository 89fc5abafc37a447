#include "hl7/visible.h"

#include <gtest/gtest.h>

#include <string>

#include "hl7/frame.h"

namespace hl7 {
namespace {

TEST(NameControls, WritesControlBytesByNameAndKeepsTheRest) {
  EXPECT_EQ(NameControls(std::string("a\x1b[2K\rb\nc\vd\x1c\0\x7f\x1f", 15)),
            "a<ESC>[2K<CR>b<LF>c<VT>d<FS><NUL><DEL><US>");
  EXPECT_EQ(NameControls("tab\there, caf\xc3\xa9, \xff"), "tab\there, caf\xc3\xa9, \xff");
  for (int b = 0; b < 256; b++) {
    std::string got = NameControls(std::string(1, static_cast<char>(b)));
    bool named = (b < 0x20 && b != '\t') || b == 0x7f || (b >= 0x80 && b <= 0x9f);
    EXPECT_EQ(got.size() > 1, named) << b;
  }
}

TEST(NameControls, FindsAControlAtEveryPlaceOfTextsOfEveryShortLength) {
  // The text is looked at eight bytes at a time, the last few together with bytes already
  // seen: a control at any place of any length up to three words is still named.
  for (size_t size = 1; size <= 24; size++) {
    for (size_t at = 0; at < size; at++) {
      std::string in(size, 'x');
      in[at] = '\r';
      std::string want = in.substr(0, at) + "<CR>" + in.substr(at + 1);
      EXPECT_EQ(NameControls(in), want) << size << " " << at;
    }
    EXPECT_EQ(NameControls(std::string(size, 'x')), std::string(size, 'x')) << size;
  }
}

TEST(NameControls, NamesC1ControlsEncodedOrAlone) {
  struct Case {
    const char* name;
    std::string in;
    std::string want;
  };
  const Case cases[] = {
      {"CSI encoded",
       "a\xc2\x9b"
       "2Jb",
       "a<U+009B>2Jb"},
      {"first and last C1 encoded", "\xc2\x80\xc2\x9f", "<U+0080><U+009F>"},
      {"CSI alone",
       "a\x9b"
       "2Jb",
       "a<x9B>2Jb"},
      {"lone bytes at both ends of the range", "\x80\x9f", "<x80><x9F>"},
      {"lead byte cut short before a C1 byte", "\xe2\x9b", "\xe2<x9B>"},
      {"continuation inside a valid character stays", "\xe2\x80\x9b\xf0\x9b\x80\x80",
       "\xe2\x80\x9b\xf0\x9b\x80\x80"},
      {"no-break space and next line", "\xc2\xa0\xc2\x85", "\xc2\xa0<U+0085>"},
      {"Latin, Greek, CJK and emoji", "caf\xc3\xa9 \xce\xb1 \xe4\xb8\xad \xf0\x9f\x98\x80",
       "caf\xc3\xa9 \xce\xb1 \xe4\xb8\xad \xf0\x9f\x98\x80"},
      {"other invalid bytes stay", "\xff\xa0\xc2", "\xff\xa0\xc2"},
      {"C0 and C1 together",
       "\x1b[1m\xc2\x9b"
       "1m\x07",
       "<ESC>[1m<U+009B>1m<BEL>"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(NameControls(c.in), c.want);
    std::string appended = "kept|";
    AppendNameControls(appended, c.in);
    EXPECT_EQ(appended, "kept|" + c.want);
  }
}

TEST(Visible, NamesTheFramingAndControlBytes) {
  EXPECT_EQ(Visible(Frame("MSH|x\rA\x1b")), "<VT>MSH|x<CR>\nA<ESC><FS><CR>\n");
  // C1 controls by the same rule as a result line; a C1 byte next to a line end is still alone.
  EXPECT_EQ(Visible(Frame("MSA|AA|\xc2\x9b"
                          "2J\x9b\rNTE|caf\xc3\xa9\x85\n")),
            "<VT>MSA|AA|<U+009B>2J<x9B><CR>\nNTE|caf\xc3\xa9<x85><LF>\n<FS><CR>\n");
}

}  // namespace
}  // namespace hl7
