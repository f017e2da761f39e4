/*
 * Turns the host text of a URL into its serialised form. parseHost picks one of three paths.
 * Bracketed text goes to the IPv6 parser, which fills eight 16-bit pieces and prints them with the
 * longest zero run compressed. Opaque hosts are only checked for forbidden characters and
 * percent-encoded. Every other host is percent-decoded, converted by domainToAscii, checked for
 * forbidden domain characters and, when its last label reads as a number, parsed again as an IPv4
 * address. domainToAscii lowercases all-ASCII input directly in non-strict mode and sends
 * everything else through the IDNA toAscii routine.
 */
#include "platform/url/Host.hpp"

#include <algorithm>
#include <array>
#include <cstdint>
#include <optional>

#include "platform/url/Idna.hpp"
#include "platform/url/PercentEncode.hpp"
#include "platform/url/Unicode.hpp"

namespace platform::url::detail {

namespace {

bool isAsciiDigit(char c) {
    return c >= '0' && c <= '9';
}
bool isAsciiHexDigit(char c) {
    return isAsciiDigit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}
// Meaningful only for a character that passed isAsciiHexDigit; OR-ing with 0x20 folds 'A'-'F' onto
// 'a'-'f', so 'C' and 'c' both give 12.
int hexValue(char c) {
    if (isAsciiDigit(c))
        return c - '0';
    return (c | 0x20) - 'a' + 10;
}

bool isForbiddenHostCodePoint(char c) {
    switch (c) {
        case '\0':
        case '\t':
        case '\n':
        case '\r':
        case ' ':
        case '#':
        case '/':
        case ':':
        case '<':
        case '>':
        case '?':
        case '@':
        case '[':
        case '\\':
        case ']':
        case '^':
        case '|':
            return true;
        default:
            return false;
    }
}

// Stricter than the host set: it also refuses C0 controls, DEL and '%'. parseHost applies it after
// percent-decoding and ASCII conversion, so "a%25b", which decodes to "a%b", is refused here.
bool isForbiddenDomainCodePoint(char c) {
    const auto u = static_cast<unsigned char>(c);
    return isForbiddenHostCodePoint(c) || u <= 0x1F || c == '%' || u == 0x7F;
}

// Numbers beyond this are all equally too large for any part of an address.
constexpr std::uint64_t kNumberCeiling = std::uint64_t{1} << 40;

// The IPv4 number parser: decimal, octal with a leading 0, hex with 0x.
std::optional<std::uint64_t> parseIpv4Number(std::string_view input) {
    if (input.empty())
        return std::nullopt;
    int radix = 10;
    // A prefix counts only when there are at least two characters, so a lone "0" stays decimal.
    // "0x" alone leaves nothing to read and yields 0. For example, "0x1F" gives 31, "017" gives
    // 15, and "09" fails because 9 is not an octal digit.
    if (input.size() >= 2 && input[0] == '0' && (input[1] == 'x' || input[1] == 'X')) {
        input.remove_prefix(2);
        radix = 16;
    } else if (input.size() >= 2 && input[0] == '0') {
        input.remove_prefix(1);
        radix = 8;
    }
    std::uint64_t value = 0;
    for (char c : input) {
        int digit;
        // In hex mode decimal digits also pass isAsciiHexDigit, so the second branch only serves
        // radix 8 and 10.
        if (radix == 16 && isAsciiHexDigit(c)) {
            digit = hexValue(c);
        } else if (isAsciiDigit(c) && c - '0' < radix) {
            digit = c - '0';
        } else {
            return std::nullopt;
        }
        // Clamping at 2^40 after each digit keeps value * 16 + 15 far below 2^64, so a long digit
        // string cannot wrap around; a clamped value still fails the range checks in parseIpv4.
        value =
            std::min(value * static_cast<std::uint64_t>(radix) + static_cast<std::uint64_t>(digit),
                     kNumberCeiling);
    }
    return value;
}

// Returns at least one part: "a..b" gives "a", "" and "b", and a trailing dot yields a final empty
// part.
std::vector<std::string_view> splitOnDots(std::string_view input) {
    std::vector<std::string_view> parts;
    std::size_t start = 0;
    while (true) {
        const std::size_t dot = input.find('.', start);
        if (dot == std::string_view::npos) {
            parts.push_back(input.substr(start));
            return parts;
        }
        parts.push_back(input.substr(start, dot - start));
        start = dot + 1;
    }
}

// Decides whether a host must be treated as IPv4. One trailing empty label is ignored, so
// "1.2.3.4." looks at "4", and empty input ends in no number. A last label of only digits counts
// even when it is no valid number, as in "foo.09", so such a host goes on to fail in parseIpv4
// instead of passing as a domain.
bool endsInANumber(std::string_view input) {
    auto parts = splitOnDots(input);
    if (parts.back().empty()) {
        if (parts.size() == 1)
            return false;
        parts.pop_back();
    }
    const std::string_view last = parts.back();
    if (!last.empty() && std::all_of(last.begin(), last.end(), isAsciiDigit))
        return true;
    return parseIpv4Number(last).has_value();
}

tl::expected<std::string, ParseError> parseIpv4(std::string_view input) {
    auto parts = splitOnDots(input);
    // One trailing dot is allowed; more than four parts, or an empty part left inside, fails
    // because an empty part is no number.
    if (parts.back().empty() && parts.size() > 1)
        parts.pop_back();
    if (parts.size() > 4)
        return tl::unexpected(ParseError::ipv4Invalid);
    std::vector<std::uint64_t> numbers;
    for (auto part : parts) {
        const auto n = parseIpv4Number(part);
        if (!n)
            return tl::unexpected(ParseError::ipv4Invalid);
        numbers.push_back(*n);
    }
    for (std::size_t i = 0; i + 1 < numbers.size(); ++i)
        if (numbers[i] > 255)
            return tl::unexpected(ParseError::ipv4Invalid);
    // With n parts the last one fills the remaining 5 - n bytes: a single part may reach 2^32 - 1,
    // four parts allow 255 each.
    if (numbers.back() >= (std::uint64_t{1} << (8 * (5 - numbers.size()))))
        return tl::unexpected(ParseError::ipv4Invalid);
    std::uint64_t address = numbers.back();
    for (std::size_t i = 0; i + 1 < numbers.size(); ++i)
        address += numbers[i] << (8 * (3 - i));
    std::string out;
    for (int shift = 24; shift >= 0; shift -= 8) {
        if (shift != 24)
            out.push_back('.');
        out += std::to_string((address >> shift) & 0xFF);
    }
    return out;
}

// `compress` records the piece index just after "::"; the pieces read after it are later moved to
// the end of the array, and the gap stays zero. For example, "::1" sets compress to 1 and stores 1
// in piece 1, which is then swapped into piece 7 and printed as "[::1]". Empty input reads no
// piece and fails.
tl::expected<std::string, ParseError> parseIpv6(std::string_view input) {
    const auto fail = tl::unexpected(ParseError::ipv6Invalid);
    std::array<std::uint16_t, 8> address{};
    std::size_t pieceIndex = 0;
    std::optional<std::size_t> compress;
    std::size_t pointer = 0;
    // `at` returns '\0' past the end, so look-ahead never reads outside the view, and '\0' matches
    // none of the characters tested.
    const auto at = [&](std::size_t i) { return i < input.size() ? input[i] : '\0'; };
    const auto atEnd = [&] { return pointer >= input.size(); };

    // A leading colon must begin "::"; ":1" fails.
    if (at(pointer) == ':' && !atEnd()) {
        if (pointer + 1 >= input.size() || input[pointer + 1] != ':')
            return fail;
        pointer += 2;
        compress = ++pieceIndex;
    }
    while (!atEnd()) {
        if (pieceIndex == 8)
            return fail;
        // A colon where a piece should start is the second half of "::", since the first colon was
        // consumed after the previous piece; a second "::" in one address fails.
        if (at(pointer) == ':') {
            if (compress)
                return fail;
            ++pointer;
            compress = ++pieceIndex;
            continue;
        }
        unsigned value = 0;
        std::size_t length = 0;
        // At most four hex digits make a piece; a fifth leaves the pointer on a hex digit, which
        // fails further down.
        while (length < 4 && !atEnd() && isAsciiHexDigit(at(pointer))) {
            value = value * 0x10 + static_cast<unsigned>(hexValue(at(pointer)));
            ++pointer;
            ++length;
        }
        // A dot after the digits means they began an embedded IPv4 tail, so the pointer is rewound
        // and the digits are read again as decimal. The tail needs two free pieces, hence the
        // limit of index 6.
        if (!atEnd() && at(pointer) == '.') {
            if (length == 0)
                return fail;
            pointer -= length;
            if (pieceIndex > 6)
                return fail;
            int numbersSeen = 0;
            while (!atEnd()) {
                std::optional<unsigned> ipv4Piece;
                if (numbersSeen > 0) {
                    if (at(pointer) == '.' && numbersSeen < 4) {
                        ++pointer;
                    } else {
                        return fail;
                    }
                }
                if (atEnd() || !isAsciiDigit(at(pointer)))
                    return fail;
                while (!atEnd() && isAsciiDigit(at(pointer))) {
                    const unsigned number = static_cast<unsigned>(at(pointer) - '0');
                    // Leading zeros are refused: "01" fails, while a single "0" is accepted.
                    if (!ipv4Piece) {
                        ipv4Piece = number;
                    } else if (*ipv4Piece == 0) {
                        return fail;
                    } else {
                        ipv4Piece = *ipv4Piece * 10 + number;
                    }
                    if (*ipv4Piece > 255)
                        return fail;
                    ++pointer;
                }
                address[pieceIndex] =
                    static_cast<std::uint16_t>(address[pieceIndex] * 0x100 + *ipv4Piece);
                ++numbersSeen;
                if (numbersSeen == 2 || numbersSeen == 4)
                    ++pieceIndex;
            }
            if (numbersSeen != 4)
                return fail;
            break;
        }
        // A colon must be followed by another piece or a second colon, so a trailing "1:" fails,
        // and any other character after a piece fails.
        if (!atEnd() && at(pointer) == ':') {
            ++pointer;
            if (atEnd())
                return fail;
        } else if (!atEnd()) {
            return fail;
        }
        address[pieceIndex] = static_cast<std::uint16_t>(value);
        ++pieceIndex;
    }
    // Moves the pieces read after "::" to the end of the array, last one first, leaving zeros in
    // the gap; without "::", exactly eight pieces must have been read.
    if (compress) {
        std::size_t swaps = pieceIndex - *compress;
        pieceIndex = 7;
        while (pieceIndex != 0 && swaps > 0) {
            std::swap(address[pieceIndex], address[*compress + swaps - 1]);
            --pieceIndex;
            --swaps;
        }
    } else if (pieceIndex != 8) {
        return fail;
    }

    // Serialise, compressing the first longest run of two or more zero pieces.
    std::optional<std::size_t> runStart;
    // Starting at 1 with a strict comparison means only runs of two or more zero pieces are
    // compressed, and among equal runs the first wins.
    std::size_t runLength = 1;
    for (std::size_t i = 0; i < 8;) {
        if (address[i] != 0) {
            ++i;
            continue;
        }
        std::size_t j = i;
        while (j < 8 && address[j] == 0)
            ++j;
        if (j - i > runLength) {
            runStart = i;
            runLength = j - i;
        }
        i = j;
    }
    static constexpr char kHex[] = "0123456789abcdef";
    std::string out = "[";
    bool ignore0 = false;
    for (std::size_t i = 0; i < 8; ++i) {
        if (ignore0 && address[i] == 0)
            continue;
        ignore0 = false;
        // At index 0 no colon precedes the run, so both colons are written; elsewhere the previous
        // piece already ended in ':'. The zeros of the run are then skipped.
        if (runStart && *runStart == i) {
            out += i == 0 ? "::" : ":";
            ignore0 = true;
            continue;
        }
        std::string piece;
        unsigned v = address[i];
        // Pieces print in lowercase hex without leading zeros; the do loop still writes "0" for a
        // zero piece outside the run.
        do {
            piece.insert(piece.begin(), kHex[v & 0xF]);
            v >>= 4;
        } while (v != 0);
        out += piece;
        if (i != 7)
            out.push_back(':');
    }
    out.push_back(']');
    return out;
}

// Opaque hosts are not decoded: '%' passes through, and C0 controls and bytes above 0x7E are
// percent-encoded. So "ex ample" fails on the space, while "é" becomes its encoded UTF-8 bytes.
tl::expected<std::string, ParseError> parseOpaqueHost(std::string_view input) {
    if (std::any_of(input.begin(), input.end(), isForbiddenHostCodePoint))
        return tl::unexpected(ParseError::hostInvalidCodePoint);
    std::string out;
    percentEncodeInto(out, input, PercentEncodeSet::c0Control);
    return out;
}

}  // namespace

// A '%' not followed by two hex digits is copied as it is, so "%zz" stays unchanged.
std::string percentDecode(std::string_view input) {
    std::string out;
    out.reserve(input.size());
    for (std::size_t i = 0; i < input.size(); ++i) {
        if (input[i] == '%' && i + 2 < input.size() && isAsciiHexDigit(input[i + 1]) &&
            isAsciiHexDigit(input[i + 2])) {
            out.push_back(static_cast<char>(hexValue(input[i + 1]) * 16 + hexValue(input[i + 2])));
            i += 2;
        } else {
            out.push_back(input[i]);
        }
    }
    return out;
}

// Bracketed input must close with ']' and reaches the IPv6 parser without the brackets; opaque
// hosts never reach decoding or IDNA.
tl::expected<std::string, ParseError> parseHost(std::string_view input, bool isOpaque) {
    if (!input.empty() && input.front() == '[') {
        if (input.size() < 2 || input.back() != ']')
            return tl::unexpected(ParseError::ipv6Invalid);
        return parseIpv6(input.substr(1, input.size() - 2));
    }
    if (isOpaque)
        return parseOpaqueHost(input);
    // Decoding comes before conversion, so "EX%41MPLE" decodes to "EXAMPLE" and the ASCII path
    // lowercases it to "example".
    const std::string domain = sanitizeUtf8(percentDecode(input));
    auto ascii = domainToAscii(domain, false);
    if (!ascii)
        return ascii;
    if (std::any_of(ascii->begin(), ascii->end(), isForbiddenDomainCodePoint))
        return tl::unexpected(ParseError::domainInvalidCodePoint);
    // A host whose last label reads as a number must parse as IPv4 as a whole or fail; it never
    // falls back to being a domain.
    if (endsInANumber(*ascii))
        return parseIpv4(*ascii);
    return ascii;
}

}  // namespace platform::url::detail

namespace platform::url {

// Strict mode or any non-ASCII byte sends the text through toAscii, where the hyphen, STD3 and
// DNS-length checks follow beStrict. An empty result fails on both paths, so "" and input whose
// code points the mapping all ignores are errors.
tl::expected<std::string, ParseError> domainToAscii(std::string_view domain, bool beStrict) {
    const std::string text = detail::sanitizeUtf8(domain);
    const bool ascii = std::all_of(text.begin(), text.end(),
                                   [](char c) { return static_cast<unsigned char>(c) < 0x80; });
    std::string result;
    if (ascii && !beStrict) {
        // All-ASCII input needs no IDNA processing: every ASCII code point
        // maps to itself or its lowercase, and none can make a label fail.
        // Labels that look like Punycode ("xn--") are kept as they are.
        result = text;
        std::transform(result.begin(), result.end(), result.begin(),
                       [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; });
    } else {
        detail::ToAsciiOptions options;
        options.checkHyphens = beStrict;
        options.useStd3AsciiRules = beStrict;
        options.verifyDnsLength = beStrict;
        auto processed = detail::toAscii(detail::decodeUtf8(text), options);
        if (!processed)
            return tl::unexpected(ParseError::domainToAscii);
        result = std::move(*processed);
    }
    if (result.empty())
        return tl::unexpected(ParseError::domainToAscii);
    return result;
}

}  // namespace platform::url
