/*
 * Checks message translation, locale naming, conversion between UTF-8 and wide strings, and the
 * lookup of the program's own paths. Messages are built from ids, rendered through a locale from
 * get_locale and turned back into UTF-8 for comparison. The conversion tests cover wide strings
 * holding whole code points as well as UTF-16 units, and separate input that is refused from input
 * that is repaired or cut at the end. The German test needs the hspex_libs catalogue to be found
 * at run time.
 */
#include "vexlar/common/process.hpp"
#include "vexlar/common/translate.hpp"

#include <sstream>
#include <stdexcept>
#include <typeinfo>

#include <gtest/gtest.h>

using namespace vexlar;

namespace {

std::string render(message_t const& message, std::locale const& locale) { return to_str(message.str(locale)); }

// These take 2, 3 and 4 bytes in UTF-8; the last one lies above U+FFFF and so needs two UTF-16
// units.
std::string const three_chars = "\xC3\xA4\xE2\x82\xAC\xF0\x9F\x98\x80";  // U+00E4 U+20AC U+1F600

}  // namespace

TEST(Translate, MessagesKeepTheirIds) {
    EXPECT_EQ(get_msgid(translate("")), "");
    EXPECT_EQ(get_msgid(to_wmsg("")), "");
    EXPECT_EQ(get_msgid(to_wmsg("a \xC3\xA4")), "a \xC3\xA4");
    std::wostringstream out;
    out << translate("Unknown error.");
    EXPECT_EQ(to_str(out.str()), "Unknown error.");
}

// The singular id is chosen for 1; 0 takes the plural like 2 does.
TEST(Translate, PluralWithoutCatalogue) {
    EXPECT_EQ(get_msgid(translate("file", "files", 1)), "file");
    EXPECT_EQ(get_msgid(translate("file", "files", 0)), "files");
    EXPECT_EQ(get_msgid(translate("file", "files", 2)), "files");
}

TEST(Translate, GermanCatalogueIsUsed) {
    std::locale const german = get_locale("de_DE", "hspex_libs");
    EXPECT_EQ(get_locale_id(german), "de_DE.UTF-8");
    EXPECT_EQ(render(translate("file not found exception"), german), "Ausnahme: Datei nicht gefunden");
    EXPECT_EQ(render(translate("file", "files", 2), german), "Dateien");
    EXPECT_EQ(render(translate("not in any catalogue"), german), "not in any catalogue");
    // The "C" locale has no catalogues: ids come out unchanged.
    EXPECT_EQ(render(translate("file not found exception"), get_locale("C", "hspex_libs")), "file not found exception");
}

// A name without an encoding gets ".UTF-8" appended, while a given encoding keeps its spelling,
// even in lower case. The classic locale has no such id, so asking for it throws.
TEST(Translate, LocaleNames) {
    EXPECT_EQ(get_locale_id(get_locale("en_US", "hspex_libs")), "en_US.UTF-8");
    EXPECT_EQ(get_locale_id(get_locale("de_DE.utf-8", "hspex_libs")), "de_DE.utf-8");
    EXPECT_EQ(get_locale_id(get_locale("de_DE.UTF-8", "hspex_libs")), "de_DE.UTF-8");
    EXPECT_THROW(get_locale_id(std::locale::classic()), std::bad_cast);
}

TEST(Translate, PlausibleLocaleNames) {
    for (char const* name :
         {"", "C", "POSIX", "de", "de_DE", "de-DE", "es_419", "de_DE.UTF-8", "de_DE.utf-8", "de_DE@euro",
          "de_DE.ISO8859-15@euro", "sr_RS.UTF-8@latin", "en_US.UTF-8@calendar=gregorian"})
        EXPECT_TRUE(plausible_locale_name(name)) << name;
    std::string longest(max_locale_name_length, 'B');  // a language of 32 letters and a territory
    // Gives 32 times 'a', then '_', then 'B' up to the maximum length. One more letter makes the
    // name too long.
    longest.replace(0, 32, 32, 'a');
    longest[32] = '_';
    EXPECT_TRUE(plausible_locale_name(longest));
    longest.push_back('B');
    EXPECT_FALSE(plausible_locale_name(longest));
    EXPECT_FALSE(plausible_locale_name(std::string(10000, 'a')));
    EXPECT_FALSE(plausible_locale_name(std::string(33, 'a')));
    // The explicit length 7 keeps the null character and the x in the view; read as a C string,
    // this would be the accepted "de_DE".
    EXPECT_FALSE(plausible_locale_name(std::string_view("de_DE\0x", 7)));
    // Refused here are missing or repeated parts, a leading digit, and characters such as spaces,
    // slashes, line ends and non-ASCII bytes.
    for (char const* name : {"_DE", "de_", "de_DE.", "de_DE@", "de DE", "de/../../etc", "de_DE.UTF-8\n", "\xC3\xA4",
                             "1de", "de_DE_X", "de@x@y", "de.x.y"})
        EXPECT_FALSE(plausible_locale_name(name)) << name;
}

TEST(Translate, AnImplausibleLocaleNameGivesTheClassicLocale) {
    EXPECT_EQ(get_locale(std::string(10000, 'a'), "hspex_libs"), std::locale::classic());
    EXPECT_EQ(get_locale("de_DE/x", "hspex_libs"), std::locale::classic());
}

TEST(Translate, WideConversionsRoundTrip) {
    std::wstring const code_points = to_wstr(three_chars);
    // One element per code point, which relies on wchar_t being wide enough for U+1F600, as on
    // Linux.
    ASSERT_EQ(code_points.size(), 3u);
    EXPECT_EQ(code_points[2], 0x1F600);
    std::wstring const units = to_wstr_utf16(three_chars);
    ASSERT_EQ(units.size(), 4u);
    // 0x1F600 - 0x10000 = 0xF600; its upper ten bits, 0x3D, are added to 0xD800 and its lower ten,
    // 0x200, to 0xDC00.
    EXPECT_EQ(units[2], 0xD83D);
    EXPECT_EQ(units[3], 0xDE00);
    EXPECT_EQ(to_str(code_points), three_chars);
    EXPECT_EQ(to_str(units), three_chars);
    EXPECT_EQ(to_str_utf16(units), three_chars);
    // The literal is split because a hex escape takes in every hex digit that follows, and 'A' is
    // one.
    EXPECT_EQ(to_wstr("\xEF\xBB\xBF"
                      "A")
                  .size(),
              2u);  // a byte-order mark is an ordinary character
}

TEST(Translate, IllFormedUtf8IsRefused) {
    struct bad_case {
        char const* name;
        std::string bytes;
    };
    // The overlong case spells U+0000 in three bytes, the surrogate case is U+D800, and the last
    // one is U+110000, just past the end of Unicode.
    bad_case const cases[] = {
        {"continuation byte first", "\x80"},
        {"C1 lead byte", "\xC1\x81"},
        {"F5 lead byte", "\xF5\x80\x80\x80"},
        {"missing continuation", "\xC3\x28"},
        {"incomplete in the middle", std::string("\xC3") + "A"},
        {"overlong", "\xE0\x80\x80"},
        {"encoded surrogate", "\xED\xA0\x80"},
        {"above U+10FFFF", "\xF4\x90\x80\x80"},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_THROW(to_wstr(c.bytes), std::range_error);
        EXPECT_THROW(to_wstr_utf16(c.bytes), std::range_error);
        EXPECT_FALSE(is_utf8(c.bytes));
        // Every byte that starts no sequence becomes U+FFFD; the result converts.
        std::string const valid = to_valid_utf8(c.bytes);
        EXPECT_TRUE(is_utf8(valid));
        EXPECT_NE(valid.find("\xEF\xBF\xBD"), std::string::npos);
        EXPECT_NO_THROW(to_wstr(valid));
    }
    EXPECT_FALSE(is_utf8("A\xE2\x82"));
    // Both bytes of the cut-off sequence are replaced separately, giving two U+FFFD.
    EXPECT_EQ(to_valid_utf8("A\xE2\x82"), "A\xEF\xBF\xBD\xEF\xBF\xBD");
    // Only the lead byte is replaced; 0x28 is a valid "(" and survives.
    EXPECT_EQ(to_valid_utf8("\xC3\x28"), "\xEF\xBF\xBD(");
    // The last sample ends with U+10FFFF, the highest code point, so the upper limit itself must
    // pass.
    for (std::string const good : {"", "plain", "\xC3\xA4\xE2\x82\xAC\xF0\x9F\x98\x80\xF4\x8F\xBF\xBF"}) {
        EXPECT_TRUE(is_utf8(good)) << good;
        EXPECT_EQ(to_valid_utf8(good), good);
    }
    // An incomplete sequence at the very end is dropped.
    EXPECT_EQ(to_wstr("\xC3"), L"");
    // More lenient than is_utf8, which rejects the same bytes above.
    EXPECT_EQ(to_wstr("A\xE2\x82"), L"A");
    EXPECT_THROW(to_wstr(static_cast<char const*>(nullptr)), std::logic_error);
}

TEST(Translate, IllFormedWideIsRefused) {
    // A low surrogate without a high one before it is refused, as is a high one followed by an
    // ordinary character.
    EXPECT_THROW(to_str(std::wstring{wchar_t(0xDC00)}), std::range_error);
    EXPECT_THROW(to_str(std::wstring{wchar_t(0xD800), L'A'}), std::range_error);
    EXPECT_THROW(to_str(std::wstring{wchar_t(0x110000)}), std::range_error);
    EXPECT_THROW(to_str_utf16(std::wstring{wchar_t(0xDC00)}), std::range_error);
    EXPECT_EQ(to_str(std::wstring{L'A', wchar_t(0xD800)}), "A");  // a trailing high surrogate is dropped
    EXPECT_THROW(get_msgid(message_t(std::wstring{wchar_t(0x110000)})), std::range_error);
    EXPECT_THROW(to_str(static_cast<wchar_t const*>(nullptr)), std::logic_error);
}

TEST(Process, NameAndDirectoryOfTheTestProgram) {
    // Tied to the name of the test executable: renaming the build target means changing this test
    // too.
    EXPECT_EQ(tools::process_name(), "utils_common_tests");
    EXPECT_TRUE(std::filesystem::exists(tools::process_path() / "utils_common_tests"));
}

TEST(Process, StaticallyLinkedCodeLivesInTheTestProgram) {
    // Code linked into the program reports the program's directory. The expected side is made
    // canonical so that symbolic links do not cause a mismatch.
    EXPECT_EQ(tools::library_path(), std::filesystem::canonical(tools::process_path()));
}
