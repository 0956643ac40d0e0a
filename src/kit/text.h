// The agent's text forms, after Go's: quoting as %q, floats as %v, durations as
// Duration.String, lists and maps as %v, and the matching parsers for option values.
// One implementation used everywhere, so log lines, usage text and metric names agree.
// Pure functions; safe from any thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "kit/error.h"

namespace qz::kit {

// Double-quoted with Go's escapes: \" \\ \a \b \f \n \r \t \v, \xNN for other control bytes
// and invalid UTF-8, \uNNNN / \UNNNNNNNN for unprintable characters; printable characters,
// non-ASCII ones included, as they are.
std::string quote(std::string_view s);

// Text from outside the process (server rows, API replies, files, credentials) as it may
// appear inside a message: the escapes of quote for everything that is not printable (so no
// byte of it can end a line, move a cursor or start a terminal sequence), without the
// surrounding quotes and with '"' and '\\' left as they are. Printable text comes back
// unchanged.
std::string escape_unprintable(std::string_view s);
// Whether escape_unprintable would change s.
bool has_unprintable(std::string_view s);

// s itself when it holds at most `limit` bytes; otherwise its first bytes up to a character
// boundary within the limit, followed by "...(N bytes)" with the whole length.
std::string shorten(std::string_view s, size_t limit);

// The bound of one outside value in a message.
inline constexpr size_t kOutsideTextLimit = 512;
// shorten to kOutsideTextLimit, then escape_unprintable: the form for outside values that
// go into log lines and error texts.
std::string outside_text(std::string_view s);

// The shortest decimal that reads back to the same double; exponent form ("1e+06",
// "1.5e-05") when the decimal exponent is below -4 or at least 6. "+Inf", "-Inf", "NaN".
std::string format_float(double v);

// The same shortest digits in plain positional notation, never an exponent: 1e23 as
// "100000000000000000000000", 1e-7 as "0.0000001". Appends to `out`; "+Inf", "-Inf", "NaN".
void append_plain_float(double v, std::string& out);

// Durations as "1h2m3.5s", "1m30s", "0s", "500ms", "1.5µs", "100ns", with a leading '-'
// when negative.
std::string format_duration(std::chrono::nanoseconds d);

// Go's %v of a list of texts: "[a b c]".
std::string format_list(const std::vector<std::string>& items);
// Go's %v of a map of texts (keys in byte order): "map[a:1 b:2]".
std::string format_map(const std::map<std::string, std::string>& m);

// One or more decimal numbers with units ns, us, µs, ms, s, m, h, an optional sign, or a
// lone "0". Errors read `time: invalid duration "x"`, `time: missing unit in duration "x"`,
// `time: unknown unit "u" in duration "x"`.
Result<std::chrono::nanoseconds> parse_duration(std::string_view s);

// Integer literals: optional sign, prefixes 0x/0X, 0b/0B, 0o/0O or a leading 0 for octal,
// underscores between digits. Errors say "invalid syntax" or "value out of range".
Result<int64_t> parse_int(std::string_view s);
Result<uint64_t> parse_uint(std::string_view s);
// Decimal floats with optional sign, fraction and exponent; also inf/infinity/nan in any case.
Result<double> parse_float(std::string_view s);
// 1 t T true TRUE True / 0 f F false FALSE False.
Result<bool> parse_bool(std::string_view s);

// A JSON reader's error about a document that may hold secrets (a credentials file, a
// configuration file, an API reply), safe to log: "parse error at line L, column C: <kind>",
// where the position is that of byte offset `byte` (1-based, as the reader counts; 0 for
// none) in `text` and the kind is the reader's description from `what` without the bytes it had
// read ("last read: ...", "parsing '...'").
std::string json_error_text(std::string_view what, size_t byte, std::string_view text);

// The text with the user information of every URL in it replaced by "xxxxx": everything
// between a "://" and the last '@' after it goes. A password may hold '/', '?', '#' or
// blanks unescaped, so no earlier character is trusted to end the authority; this works the
// same whether the URL parses or not. Text without "://" or without a later '@' stays.
std::string mask_url_userinfo(std::string_view text);

// Lower-case hexadecimal of bytes.
std::string hex(std::string_view bytes);

}  // namespace qz::kit
