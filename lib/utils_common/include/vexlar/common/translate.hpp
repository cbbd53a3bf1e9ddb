#pragma once
// Translatable messages of the domain "hspex_libs" and the UTF-8 / wide conversions they rest on.
// A message keeps its English id; it is translated only when rendered in a locale that carries catalogues.
#include <cstddef>
#include <locale>
#include <string>
#include <string_view>

#include <boost/locale/format.hpp>
#include <boost/locale/message.hpp>

namespace vexlar {

using message_t = boost::locale::basic_message<wchar_t>;
using format_t = boost::locale::basic_format<wchar_t>;

// A locale carrying the catalogues of `domain` and "hspex_libs"; the classic "C" locale when anything fails,
// a name that is not a plausible locale name included.
std::locale get_locale(std::string const& name, std::string const& domain);

// Whether `name` can name a locale: empty (the environment's), or language[_TERRITORY][.codeset][@modifier]
// in ASCII letters, digits and a few separators, at most max_locale_name_length bytes. Anything else never
// reaches the locale back end, which does not survive every text (a name of 10,000 characters crashes ICU).
inline constexpr std::size_t max_locale_name_length = 64;
[[nodiscard]] bool plausible_locale_name(std::string_view name);

// The full name of a locale made by get_locale (e.g. "de_DE.UTF-8"); std::bad_cast for the classic locale.
std::string get_locale_id(std::locale const& locale);

// A message for a fixed text of the library (looked up in the catalogues when rendered).
message_t translate(std::string const& text);
message_t translate(std::string const& singular, std::string const& plural, int n);

// A message for a text put together at run time, which may quote outside text: bytes that are no UTF-8 become
// U+FFFD (see to_valid_utf8), a well-formed text gives the same message as translate() makes.
message_t to_wmsg(std::string const& text);
message_t to_wmsg(char const* text);

// The untranslated text of a message or of a format with its arguments filled in, as UTF-8.
std::string get_msgid(message_t const& message);
std::string get_msgid(format_t const& format);

// Wide to UTF-8: each element is a code point, surrogate pairs are joined. std::range_error on ill-formed input.
std::string to_str(std::wstring const& text);
std::string to_str(wchar_t const* text);
std::string to_str_utf16(std::wstring const& text);
std::string to_str_utf16(wchar_t const* text);

// Whether the text is well-formed UTF-8: no stray or missing continuation bytes, overlong forms, surrogates
// or code points beyond U+10FFFF.
bool is_utf8(std::string const& text);
// The text with every byte that starts no well-formed sequence replaced by U+FFFD: outside text made fit to be
// quoted in a message.
std::string to_valid_utf8(std::string const& text);

// UTF-8 to wide: one element per code point (to_wstr) or per UTF-16 code unit (to_wstr_utf16).
// std::range_error on ill-formed input; an incomplete sequence at the very end is dropped.
std::wstring to_wstr(std::string const& text);
std::wstring to_wstr(char const* text);
std::wstring to_wstr_utf16(std::string const& text);
std::wstring to_wstr_utf16(char const* text);
// Outside text (a name, a path, a setting, a file's or a device's text) as a message argument: to_wstr of
// to_valid_utf8, so that bytes that are no UTF-8 are shown as U+FFFD instead of failing the report.
std::wstring to_valid_wstr(std::string const& text);

}  // namespace vexlar
