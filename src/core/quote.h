// The "%q" of the message templates: a double-quoted string with backslash
// escapes, the way Go's strconv.Quote writes it.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace corvane {

// "%q": printable characters as they are; \a \b \f \n \r \t \v \\ \"; other
// characters as \xNN, \uNNNN or \UNNNNNNNN; bytes that are not UTF-8 as \xNN.
std::string Quote(std::string_view s);

// "%.Nq": the first max_chars characters (not bytes) of s, quoted.
std::string QuotePrefix(std::string_view s, size_t max_chars);

// A value that others may have written, for a terminal or a one-line log:
// as it is when every character prints (spaces included), else in the "%q"
// form, so no control sequence, line break or invalid byte reaches the
// reader raw.
std::string QuoteUnprintable(std::string_view s);

// Decodes one UTF-8 sequence at s[0]; returns the code point and sets len.
// Invalid input gives 0xFFFD with len 1.
char32_t DecodeRune(std::string_view s, size_t& len);

// Whether a code point is printable in the sense of the quoting above
// (letters, marks, numbers, punctuation, symbols and the ASCII space).
bool IsPrintRune(char32_t r);

}  // namespace corvane
