/*
 * Converts text between UTF-8 and wide strings, builds translatable messages from UTF-8, and sets
 * up the Boost locales that translate them. The strict conversions throw std::range_error on
 * malformed input, while the "valid" variants first pass the text through to_valid_utf8 and so
 * accept arbitrary bytes. Pointer overloads go through checked and then join the string overloads.
 * get_locale answers a bad name or a failed set-up with the classic locale instead of an
 * exception.
 */
#include "vexlar/common/translate.hpp"

#include "vexlar/common/process.hpp"

#include <boost/locale/generator.hpp>
#include <boost/locale/info.hpp>
#include <boost/locale/utf.hpp>
#include <codecvt>
#include <stdexcept>

// std::wstring_convert is deprecated but remains the standard library's strict converter; each call makes
// its own so that concurrent calls share no conversion state.
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"

namespace vexlar {
namespace {

using utf8_ucs4 = std::wstring_convert<std::codecvt_utf8<wchar_t>, wchar_t>;
using utf8_utf16 = std::wstring_convert<std::codecvt_utf8_utf16<wchar_t>, wchar_t>;

// The standard converters accept UTF-8 encodings of surrogates (ED A0..BF ..), which are ill-formed.
void refuse_encoded_surrogates(std::string const& text) {
    // Writing the bound as i + 1 < size keeps empty text from wrapping the unsigned subtraction.
    // 0xED cannot be a continuation byte (80..BF), so a match is a lead byte: ED 9F BF (U+D7FF)
    // passes, ED A0 80 (U+D800) is refused.
    for (std::size_t i = 0; i + 1 < text.size(); ++i) {
        if (static_cast<unsigned char>(text[i]) == 0xED && static_cast<unsigned char>(text[i + 1]) >= 0xA0)
            throw std::range_error("UTF-8 input holds an encoded surrogate");
    }
}

// The length of the well-formed sequence at `at`, 0 when there is none (a stray or missing continuation
// byte, an overlong form, a surrogate, a code point beyond U+10FFFF, a sequence cut at the end).
std::size_t sequence_length(std::string const& text, std::size_t at) {
    auto p = text.begin() + static_cast<std::ptrdiff_t>(at);
    // decode moves p past what it read, so the distance covered is the length: C3 A4 gives 2.
    auto const code = boost::locale::utf::utf_traits<char>::decode(p, text.end());
    if (code == boost::locale::utf::illegal || code == boost::locale::utf::incomplete) return 0;
    return static_cast<std::size_t>(p - text.begin()) - at;
}

std::string checked(char const* text) {
    // Building a std::string from a null pointer is undefined, so null becomes a std::logic_error
    // here.
    if (text == nullptr) throw std::logic_error("null text given to a conversion");
    return text;
}

std::wstring checked(wchar_t const* text) {
    if (text == nullptr) throw std::logic_error("null text given to a conversion");
    return text;
}

}  // namespace

// Walks the name once, with `at` shared by all parts. "de_DE.UTF-8@euro" stops at 2 (_), 5 (.), 11
// (@) and 16 (end). The later parts are optional but must keep this order. An empty name passes
// because get_locale hands it on as the request for the system's default locale.
bool plausible_locale_name(std::string_view name) {
    if (name.empty()) return true;
    if (name.size() > max_locale_name_length) return false;
    auto const letter = [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); };
    auto const digit = [](char c) { return c >= '0' && c <= '9'; };
    auto const word = [&](char c) { return letter(c) || digit(c) || c == '-' || c == '_'; };
    // One part: 1 to 32 characters that `fits`, up to the next separator of `ends`.
    std::size_t at = 0;
    auto const part = [&](auto fits, std::string_view ends) {
        std::size_t const begin = at;
        while (at < name.size() && ends.find(name[at]) == std::string_view::npos && fits(name[at])) ++at;
        // The scan also stops at a character that does not fit. Without this test "d!e" would pass
        // as the language "d".
        bool const ended = at == name.size() || ends.find(name[at]) != std::string_view::npos;
        return at > begin && at - begin <= 32 && ended;
    };
    if (!part(letter, "_-.@")) return false;  // language: "de", "deu", "C", "POSIX"
    if (at < name.size() && (name[at] == '_' || name[at] == '-')) {
        ++at;
        if (!part([&](char c) { return letter(c) || digit(c); }, ".@")) return false;  // territory: "DE", "419"
    }
    if (at < name.size() && name[at] == '.') {
        ++at;
        if (!part(word, "@")) return false;  // codeset: "UTF-8", "ISO8859_1"
    }
    if (at < name.size() && name[at] == '@') {
        ++at;
        if (!part([&](char c) { return word(c) || c == '='; }, "")) return false;  // modifier: "euro"
    }
    return at == name.size();
}

std::locale get_locale(std::string const& name, std::string const& domain) {
    if (!plausible_locale_name(name)) return std::locale::classic();
    try {
        boost::locale::generator generator;
        generator.use_ansi_encoding(false);
        std::filesystem::path const executable_dir = tools::process_path();
        // With no known executable directory the path becomes "locale", relative to the working
        // directory.
        generator.add_messages_path(
            (executable_dir.empty() ? std::filesystem::path("locale") : executable_dir / "locale").string());
        // The library's own catalogues, found from its file wherever it was installed or built.
        std::filesystem::path const library_dir = tools::library_path();
        if (!library_dir.empty()) {
            generator.add_messages_path((library_dir / HSPEX_CATALOGUE_INSTALL_DIR_FROM_LIBRARY).string());
            generator.add_messages_path((library_dir / HSPEX_CATALOGUE_DIR_FROM_LIBRARY).string());
        }
        generator.add_messages_path("./locale");
        generator.add_messages_path("/usr/share/hspex/locale/");
        // The caller's domain serves messages that name no domain; "hspex_libs" is loaded beside
        // it for those that ask for it explicitly.
        generator.set_default_messages_domain(domain);
        generator.add_messages_domain(domain);
        generator.add_messages_domain("hspex_libs");
        // Text here is UTF-8, so a name without that encoding gets it appended: "de_DE" becomes
        // "de_DE.UTF-8". The empty name must stay empty to keep its meaning.
        bool const names_encoding =
            name.find(".utf-8") != std::string::npos || name.find(".UTF-8") != std::string::npos;
        return generator.generate(name.empty() || names_encoding ? name : name + ".UTF-8");
    } catch (...) {
        return std::locale::classic();
    }
}

// use_facet throws std::bad_cast for a locale without Boost's info facet, such as the classic one
// that get_locale falls back to.
std::string get_locale_id(std::locale const& locale) { return std::use_facet<boost::locale::info>(locale).name(); }

// Malformed UTF-8 throws std::range_error from to_wstr; to_wmsg is the variant that repairs the
// text first.
message_t translate(std::string const& text) { return message_t(to_wstr(text)); }

message_t translate(std::string const& singular, std::string const& plural, int n) {
    return message_t(to_wstr(singular), to_wstr(plural), n);
}

message_t to_wmsg(std::string const& text) { return translate(to_valid_utf8(text)); }

message_t to_wmsg(char const* text) { return to_wmsg(checked(text)); }

// The classic locale carries no catalogue, so the message yields its own untranslated text.
std::string get_msgid(message_t const& message) { return utf8_ucs4().to_bytes(message.str(std::locale::classic())); }

std::string get_msgid(format_t const& format) { return utf8_ucs4().to_bytes(format.str(std::locale::classic())); }

// Reads the wide text as UTF-16 units, so the pair D83D DE00 becomes the four bytes of U+1F600.
// to_str_utf16 does the same conversion.
std::string to_str(std::wstring const& text) { return utf8_utf16().to_bytes(text); }
std::string to_str(wchar_t const* text) { return to_str(checked(text)); }
std::string to_str_utf16(std::wstring const& text) { return utf8_utf16().to_bytes(text); }
std::string to_str_utf16(wchar_t const* text) { return to_str_utf16(checked(text)); }

bool is_utf8(std::string const& text) {
    for (std::size_t at = 0; at < text.size();) {
        std::size_t const length = sequence_length(text, at);
        if (length == 0) return false;
        at += length;
    }
    return true;
}

// Bad input is replaced one byte at a time, so the scan resumes at the very next byte and loses no
// valid character after it. A euro sign cut to E2 82 gives two replacement characters.
std::string to_valid_utf8(std::string const& text) {
    std::string valid;
    valid.reserve(text.size());
    for (std::size_t at = 0; at < text.size();) {
        std::size_t const length = sequence_length(text, at);
        if (length == 0) {
            // U+FFFD in UTF-8. It is three bytes long, so the result can outgrow the reserved
            // size.
            valid += "\xEF\xBF\xBD";
            ++at;
        } else {
            valid.append(text, at, length);
            at += length;
        }
    }
    return valid;
}

// One element per code point where wchar_t has 32 bits: U+1F600 gives one, whereas to_wstr_utf16
// gives two surrogates.
std::wstring to_wstr(std::string const& text) {
    refuse_encoded_surrogates(text);
    return utf8_ucs4().from_bytes(text);
}
std::wstring to_wstr(char const* text) { return to_wstr(checked(text)); }

std::wstring to_wstr_utf16(std::string const& text) {
    refuse_encoded_surrogates(text);
    return utf8_utf16().from_bytes(text);
}
std::wstring to_wstr_utf16(char const* text) { return to_wstr_utf16(checked(text)); }

// An encoded surrogate such as ED A0 80 has already become three replacement characters, so the
// check in to_wstr finds nothing to refuse.
std::wstring to_valid_wstr(std::string const& text) { return to_wstr(to_valid_utf8(text)); }

}  // namespace vexlar
