/*
 * Runs sayAs over tables of inputs and compares the words it returns with those expected, for
 * English and then for other languages. The kind of reading and the format pick how the content is
 * taken apart, and the language decides whether numbers become words or stay digits. An empty
 * optional means that the content cannot be read in the way asked for, and the tables check it as
 * closely as the words.
 */
#include "service/ssml/say_as.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <string_view>

namespace zo::service::ssml {
namespace {

TEST(SayAs, ExpandsIntoWordsInEnglish) {
  // Commas in a cardinal must part groups of three digits, so 1,234 is read while 12,34 and 1,2345
  // are refused. Names of magnitude reach the trillions: fifteen digits are read as one number,
  // while 1000000000000000, with sixteen, is spelled digit by digit. An ordinal changes only its
  // last word, so 22 becomes twenty-second, and a suffix such as nd is accepted after the digits.
  static const struct {
    // A date format gives the order of the fields, and the content must have as many of them:
    // 12/25 is refused under mdy. A repeated or unknown letter is refused too. Without a format, a
    // date that starts with a four-digit year is read year first, and 7/4/1905 month first.
    std::string_view interpretAs, format, content;
    // A year is read in pairs, 1905 as nineteen oh five and 1900 as nineteen hundred, but 2005 as
    // two thousand five. For times, a whole hour takes o'clock unless a m or p m follows. hms12
    // turns 14:30 into two thirty p m and 0:15 into twelve fifteen a m, while 13:00 pm contradicts
    // itself and is refused.
    std::optional<std::string_view> words;
  } kCases[] = {
      {"characters", "", "abc", "A B C"},
      {"spell-out", "", "R2 d2", "R 2 D 2"},
      {"characters", "", "e\xCC\x81t\xC3\xA9", "e\xCC\x81 T \xC3\xA9"},  // a letter keeps its mark
      {"characters", "", " ", std::nullopt},
      {"cardinal", "", "0", "zero"},
      {"cardinal", "", "7", "seven"},
      {"cardinal", "", "13", "thirteen"},
      {"cardinal", "", "40", "forty"},
      {"cardinal", "", "99", "ninety-nine"},
      {"cardinal", "", "100", "one hundred"},
      {"cardinal", "", "1,234", "one thousand two hundred thirty-four"},
      {"cardinal", "", "1000001", "one million one"},
      {"cardinal", "", "2,000,000,000", "two billion"},
      {"cardinal", "", "999999999999999", "nine hundred ninety-nine trillion nine hundred ninety-nine billion "
                                           "nine hundred ninety-nine million nine hundred ninety-nine thousand "
                                           "nine hundred ninety-nine"},
      {"cardinal", "", "1000000000000000", "one zero zero zero zero zero zero zero zero zero zero zero zero zero "
                                            "zero zero"},
      {"cardinal", "", "-3.5", "minus three point five"},
      {"cardinal", "", "+2", "two"},
      {"cardinal", "", ".5", "zero point five"},
      {"cardinal", "", "007", "seven"},
      {"cardinal", "", "12,34", std::nullopt},
      {"cardinal", "", "1,2345", std::nullopt},
      {"cardinal", "", "1.2.3", std::nullopt},
      {"cardinal", "", "twelve", std::nullopt},
      {"cardinal", "", "-", std::nullopt},
      {"ordinal", "", "1", "first"},
      {"ordinal", "", "2nd", "second"},
      {"ordinal", "", "3", "third"},
      {"ordinal", "", "5", "fifth"},
      {"ordinal", "", "12", "twelfth"},
      {"ordinal", "", "20", "twentieth"},
      {"ordinal", "", "22", "twenty-second"},
      {"ordinal", "", "100", "one hundredth"},
      {"ordinal", "", "101st", "one hundred first"},
      {"ordinal", "", "1st2", std::nullopt},
      {"digits", "", "0425", "zero four two five"},
      {"digits", "", "12 34", "one two three four"},
      {"digits", "", "12a", std::nullopt},
      {"telephone", "", "+1 (555) 010-0199", "plus one, five five five, zero one zero, zero one nine nine"},
      {"telephone", "", "555.1234", "five five five, one two three four"},
      {"telephone", "", "call me", std::nullopt},
      {"date", "mdy", "12/25/2024", "December twenty-fifth, twenty twenty-four"},
      {"date", "dmy", "25-12-1999", "the twenty-fifth of December, nineteen ninety-nine"},
      {"date", "ymd", "2005-01-02", "January second, two thousand five"},
      {"date", "", "2024-07-04", "July fourth, twenty twenty-four"},
      {"date", "", "7/4/1905", "July fourth, nineteen oh five"},
      {"date", "", "1/1/1900", "January first, nineteen hundred"},
      {"date", "md", "3/1", "March first"},
      {"date", "dm", "1.3", "the first of March"},
      {"date", "my", "3/24", "March twenty-four"},
      {"date", "y", "2010", "twenty ten"},
      {"date", "m", "11", "November"},
      {"date", "d", "31", "the thirty-first"},
      {"date", "mdy", "13/01/2024", std::nullopt},
      {"date", "mdy", "12/32/2024", std::nullopt},
      {"date", "mdy", "12/25", std::nullopt},
      {"date", "mmy", "12/11/2024", std::nullopt},
      {"date", "qdy", "1/1/2024", std::nullopt},
      {"time", "", "14:30", "fourteen thirty"},
      {"time", "", "9:05 pm", "nine oh five p m"},
      {"time", "", "9:05PM", "nine oh five p m"},
      {"time", "", "7:15 a.m.", "seven fifteen a m"},
      {"time", "", "10:00", "ten o'clock"},
      {"time", "", "10:00am", "ten a m"},
      {"time", "", "0:10:07", "zero ten and seven seconds"},
      {"time", "", "12:00:01", "twelve o'clock and one second"},
      {"time", "hms12", "14:30", "two thirty p m"},
      {"time", "hms12", "0:15", "twelve fifteen a m"},
      {"time", "hms24", "14:30", "fourteen thirty"},
      {"time", "", "24:00", std::nullopt},
      {"time", "", "10:60", std::nullopt},
      {"time", "", "10:5", std::nullopt},
      {"time", "", "13:00 pm", std::nullopt},
      {"time", "", "noon", std::nullopt},
      {"currency", "", "5", std::nullopt},
  };
  for (const auto& c : kCases) {
    const std::optional<std::string> got = sayAs(c.interpretAs, c.format, c.content, "en-US");
    const std::string label = std::string(c.interpretAs) + " " + std::string(c.format) + " " + std::string(c.content);
    // Stops the test at the first row that is wrongly read or refused, and shows the words that
    // came back, if there were any.
    ASSERT_EQ(got.has_value(), c.words.has_value()) << label << " gave " << got.value_or("nothing");
    // When both sides are empty the row has already passed, and there is nothing to dereference.
    if (got) {
      EXPECT_EQ(*got, *c.words) << label;
    }
  }
}

// In other languages numbers are left to the engine, which reads digits in
// the language's own words; only their layout is changed.
TEST(SayAs, OtherLanguagesPassDigitsThrough) {
  // Layout changes are small: 1,234 loses its comma, digits are spaced out, and telephone groups
  // are parted by commas. Ordinals, dates and times need words of the language, so they are
  // refused.
  static const struct {
    // English is recognised by the whole first part of the tag in either case, with a hyphen or an
    // underscore after it, so EN and en_US count but eng does not. An empty language also means
    // English.
    std::string_view interpretAs, content, language;
    std::optional<std::string_view> words;
  } kCases[] = {
      {"cardinal", "1,234", "de-DE", "1234"},
      {"cardinal", "-3.5", "fr", "-3.5"},
      {"cardinal", "x", "fr", std::nullopt},
      {"digits", "042", "fr", "0 4 2"},
      {"telephone", "+33 1 23", "fr-FR", "+ 3 3, 1, 2 3"},
      {"characters", "ab", "de", "A B"},
      {"ordinal", "2", "de", std::nullopt},
      {"date", "1/2/2024", "de", std::nullopt},
      {"time", "14:30", "de", std::nullopt},
      {"cardinal", "21", "EN", "twenty-one"},
      {"cardinal", "21", "en_US", "twenty-one"},
      {"cardinal", "21", "", "twenty-one"},
      {"cardinal", "21", "eng", "21"},
  };
  for (const auto& c : kCases) {
    // The empty format is one that English accepts for 1/1/1900, so the refusal of the German date
    // comes from the language.
    const std::optional<std::string> got = sayAs(c.interpretAs, "", c.content, c.language);
    const std::string label = std::string(c.interpretAs) + " " + std::string(c.content) + " " + std::string(c.language);
    ASSERT_EQ(got.has_value(), c.words.has_value()) << label << " gave " << got.value_or("nothing");
    if (got) {
      EXPECT_EQ(*got, *c.words) << label;
    }
  }
}

}  // namespace
}  // namespace zo::service::ssml
