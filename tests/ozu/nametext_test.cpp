// Printable names: what GNU tar 1.34 prints for the same bytes in a UTF-8
// locale (tar tf of archives holding them), and the word-at-a-time check
// against the byte-wise rule at every offset.
#include <gtest/gtest.h>

#include <string>

#include "core_nametext.h"

namespace {

struct textCase {
  std::string name;
  std::string shown;
};

TEST(NameText, AsGnuTarShowsThem)
{
  const textCase cases[] = {
      {"plain name.txt", "plain name.txt"},
      {"nl\nline", "nl\\nline"},
      {"tab\tx", "tab\\tx"},
      {"esc\x1b[31mred", "esc\\033[31mred"},
      {"back\\slash", "back\\\\slash"},
      {"del\x7fx", "del\\177x"},
      {"bell\ax bs\bx ff\fx cr\rx vt\vx", "bell\\ax bs\\bx ff\\fx cr\\rx vt\\vx"},
      {"c1\x01x", "c1\\001x"},
      {"q\"uote q'uote qm?x sp ace", "q\"uote q'uote qm?x sp ace"},
      {"utf\xc3\xa9x", "utf\xc3\xa9x"},
      {"a\xc2\xa0" "b", "a\xc2\xa0" "b"},                 // no-break space
      {"a\xf0\x9f\x98\x80" "b", "a\xf0\x9f\x98\x80" "b"}, // emoji
      {"a\xc2\x85" "b", "a\\302\\205b"},                  // C1 NEL
      {"a\xc2\x9b" "b", "a\\302\\233b"},                  // C1 CSI
      {"a\xe2\x80\xa8" "b", "a\\342\\200\\250b"},         // line separator
      {"a\xed\xa0\x80" "b", "a\\355\\240\\200b"},         // surrogate
      {"over\xc0\xafx", "over\\300\\257x"},               // overlong
      {"inv\xffx", "inv\\377x"},
      {"cut\xe2\x80", "cut\\342\\200"},                   // sequence cut short
      {"lone\x9b", "lone\\233"},
      {"", ""},
  };
  for (const textCase &c : cases) {
    EXPECT_EQ(core_NameText(c.name), c.shown) << c.shown;
    EXPECT_EQ(core_NameText(c.name.c_str()), c.shown) << c.shown;
    EXPECT_EQ(core_NamePrintsAsIs(c.name.data(), c.name.size()) != 0, c.name == c.shown) << c.shown;
  }
  EXPECT_EQ(core_NameText(static_cast<const char *>(nullptr)), "");
}

// Every ASCII byte at every offset of names long enough for several words:
// the fast check must agree with the byte-wise rule wherever the byte falls.
TEST(NameText, EveryByteAtEveryOffset)
{
  for (size_t len : {1u, 7u, 8u, 9u, 16u, 23u, 40u}) {
    for (size_t at = 0; at < len; at++) {
      for (int c = 1; c < 0x80; c++) {
        std::string name(len, 'a');
        name[at] = char(c);
        bool plain = c >= 0x20 && c < 0x7f && c != '\\';
        ASSERT_EQ(core_NamePrintsAsIs(name.data(), name.size()) != 0, plain) << "byte " << c << " at " << at;
        std::string shown = core_NameText(name);
        if (plain) {
          EXPECT_EQ(shown, name);
          continue;
        }
        ASSERT_EQ(shown.substr(0, at), name.substr(0, at));
        EXPECT_EQ(shown[at], '\\');
        EXPECT_EQ(shown.substr(shown.size() - (len - at - 1)), name.substr(at + 1));
      }
      std::string high(len, 'a');
      high[at] = char(0xe9);  // a Latin-1 byte, never UTF-8 alone
      EXPECT_EQ(core_NamePrintsAsIs(high.data(), high.size()), 0) << at;
    }
  }
}

TEST(NameText, GrowthBound)
{
  std::string worst(64, '\x01');
  std::string out(worst.size() * CORE_NAMETEXT_GROWTH, '\0');
  char *end = core_PutNameText(&out[0], worst.data(), worst.size());
  EXPECT_EQ(size_t(end - out.data()), worst.size() * CORE_NAMETEXT_GROWTH);
}

// Text for the terminal keeps its layout (newline, tab, carriage return)
// and its backslashes; every other control byte shows escaped as in a name.
TEST(NameText, LinesKeepTheirLayoutOnly)
{
  const textCase cases[] = {
      {"two\nlines\n", "two\nlines\n"},
      {"col\tcol\r\n", "col\tcol\r\n"},
      {"C:\\dir", "C:\\dir"},
      {"clear\x1b[2Jscreen", "clear\\033[2Jscreen"},
      {"\x1b]0;title\x07rest", "\\033]0;title\\arest"},
      {"bs\bx vt\vx ff\fx del\x7fx nul", "bs\\bx vt\\vx ff\\fx del\\177x nul"},
      {"csi\xc2\x9bx lone\x9b utf\xc3\xa9", "csi\\302\\233x lone\\233 utf\xc3\xa9"},
      {"", ""},
  };
  for (const textCase &c : cases)
    EXPECT_EQ(core_LinesText(c.name.data(), c.name.size()), c.shown) << c.shown;
  const char nul[] = {'a', '\0', 'b'};
  EXPECT_EQ(core_LinesText(nul, sizeof nul), "a\\000b");
  EXPECT_EQ(core_LinesText(nullptr, 0), "");
}

}  // namespace
