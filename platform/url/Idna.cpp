/*
 * Implements Punycode and UTS #46 ToASCII for domain names. toAscii maps each code point through
 * the idnaEntry table, normalises the result to NFC and splits it on '.'. It then decodes every
 * "xn--" label with punycodeDecode and checks each label with labelValid: status, hyphens, a
 * leading mark and joiner context. If any label holds a right-to-left character, every non-empty
 * label must also meet the bidi rule. Labels that are not all ASCII are encoded again with
 * punycodeEncode, and the whole name can be held to DNS length limits.
 */
#include "platform/url/Idna.hpp"

#include <algorithm>
#include <cstdint>
#include <limits>
#include <vector>

#include "platform/url/Unicode.hpp"

namespace platform::url::detail {

namespace {

// The Punycode parameters; kInitialN is the first code point above ASCII.
constexpr std::uint32_t kBase = 36, kTMin = 1, kTMax = 26, kSkew = 38, kDamp = 700;
constexpr std::uint32_t kInitialBias = 72, kInitialN = 128;
constexpr std::uint32_t kMaxInt = std::numeric_limits<std::uint32_t>::max();

// Adapts the bias after each encoded or decoded code point. Delta is scaled down, by 700 the first
// time and by 2 afterwards, and spread over the number of points so far. The bias then grows by 36
// for each division by 35 needed to bring delta to 455 or below.
std::uint32_t adapt(std::uint32_t delta, std::uint32_t points, bool first) {
    delta = first ? delta / kDamp : delta / 2;
    delta += delta / points;
    std::uint32_t k = 0;
    while (delta > ((kBase - kTMin) * kTMax) / 2) {
        delta /= kBase - kTMin;
        k += kBase;
    }
    return k + (kBase - kTMin + 1) * delta / (delta + kSkew);
}

// Values 0-25 map to 'a'-'z' and 26-35 to '0'-'9'; the encoder passes only values below 36.
char encodeDigit(std::uint32_t d) {
    return static_cast<char>(d < 26 ? 'a' + d : '0' + (d - 26));
}

// Upper and lower case decode to the same value, so "TDA" reads like "tda".
std::optional<std::uint32_t> decodeDigit(char c) {
    if (c >= 'a' && c <= 'z')
        return static_cast<std::uint32_t>(c - 'a');
    if (c >= 'A' && c <= 'Z')
        return static_cast<std::uint32_t>(c - 'A');
    if (c >= '0' && c <= '9')
        return static_cast<std::uint32_t>(c - '0' + 26);
    return std::nullopt;
}

// Clamps k - bias into [1, 26]: with the initial bias 72, k = 36 and k = 72 give 1, and k = 108
// gives 26.
std::uint32_t threshold(std::uint32_t k, std::uint32_t bias) {
    if (k <= bias)
        return kTMin;
    if (k >= bias + kTMax)
        return kTMax;
    return k - bias;
}

bool isAscii(std::u32string_view s) {
    return std::all_of(s.begin(), s.end(), [](char32_t c) { return c < 0x80; });
}

bool startsWithAce(std::u32string_view label) {
    return label.size() >= 4 && label[0] == 'x' && label[1] == 'n' && label[2] == '-' &&
           label[3] == '-';
}

// Punycode's work grows with the square of a label's length. No DNS label
// is longer than 63 octets, so a label of more code points than this (before
// encoding, or as Punycode text) is refused rather than processed.
constexpr std::size_t kMaxPunycodeLabel = 1024;

constexpr char32_t kZwnj = 0x200C, kZwj = 0x200D;
constexpr std::uint8_t kVirama = 9;

// Either joiner is allowed right after a virama, combining class 9. Otherwise ZWJ fails, and ZWNJ
// needs a left- or dual-joining character before it and a right- or dual-joining one after it,
// skipping transparent characters on both sides. A ZWNJ with only transparent characters between
// it and either end of the label fails.
bool joinersAllowed(std::u32string_view label) {
    for (std::size_t i = 0; i < label.size(); ++i) {
        if (label[i] != kZwnj && label[i] != kZwj)
            continue;
        if (i > 0 && combiningClass(label[i - 1]) == kVirama)
            continue;
        if (label[i] == kZwj)
            return false;
        // ZWNJ between a left- or dual-joining and a right- or dual-joining
        // character, with only transparent ones in between.
        std::size_t before = i;
        while (before > 0 && joiningType(label[before - 1]) == JoiningType::T)
            --before;
        if (before == 0)
            return false;
        const JoiningType left = joiningType(label[before - 1]);
        if (left != JoiningType::L && left != JoiningType::D)
            return false;
        std::size_t after = i + 1;
        while (after < label.size() && joiningType(label[after]) == JoiningType::T)
            ++after;
        if (after == label.size())
            return false;
        const JoiningType right = joiningType(label[after]);
        if (right != JoiningType::R && right != JoiningType::D)
            return false;
    }
    return true;
}

bool isRtlClass(BidiClass c) {
    return c == BidiClass::R || c == BidiClass::AL || c == BidiClass::AN;
}

// The six conditions of RFC 5893, section 2.
bool satisfiesBidiRule(std::u32string_view label) {
    // Needs a non-empty label, and toAscii calls it only for those. The first character sets the
    // direction: R or AL makes a right-to-left label, L a left-to-right one, and anything else
    // fails.
    const BidiClass first = bidiClass(label.front());
    const bool rtl = first == BidiClass::R || first == BidiClass::AL;
    if (!rtl && first != BidiClass::L)
        return false;
    bool hasEn = false, hasAn = false;
    // Right-to-left labels accept R, AL, AN, EN and the neutral classes but not L; left-to-right
    // labels accept L, EN and the neutral classes but not R, AL or AN. A code point reported as
    // Other fails.
    for (char32_t cp : label) {
        const BidiClass c = bidiClass(cp);
        switch (c) {
            case BidiClass::EN:
                hasEn = true;
                break;
            case BidiClass::AN:
                if (!rtl)
                    return false;
                hasAn = true;
                break;
            case BidiClass::R:
            case BidiClass::AL:
                if (!rtl)
                    return false;
                break;
            case BidiClass::L:
                if (rtl)
                    return false;
                break;
            case BidiClass::ES:
            case BidiClass::CS:
            case BidiClass::ET:
            case BidiClass::ON:
            case BidiClass::BN:
            case BidiClass::NSM:
                break;
            case BidiClass::Other:
                return false;
        }
    }
    // A right-to-left label may hold European or Arabic digits, not both.
    if (rtl && hasEn && hasAn)
        return false;
    // Trailing non-spacing marks are skipped; the last other character must be R, AL, EN or AN in
    // a right-to-left label and L or EN in a left-to-right one.
    std::size_t end = label.size();
    while (end > 0 && bidiClass(label[end - 1]) == BidiClass::NSM)
        --end;
    if (end == 0)
        return false;
    const BidiClass last = bidiClass(label[end - 1]);
    if (rtl)
        return last == BidiClass::R || last == BidiClass::AL || last == BidiClass::EN ||
               last == BidiClass::AN;
    return last == BidiClass::L || last == BidiClass::EN;
}

bool isLdh(char32_t c) {
    return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-';
}

// The validity criteria for nontransitional processing; `decoded` marks a
// label that came out of Punycode and so has not been through the mapping.
bool labelValid(std::u32string_view label, bool decoded, const ToAsciiOptions& options) {
    // Empty labels pass, so "a..b" is not refused here; of the empty labels, verifyDnsLength
    // spares only one final label.
    if (label.empty())
        return true;
    // Decoded labels skipped the mapping and NFC, so they must already be in NFC and hold no '.'.
    // A decoded label that itself starts with "xn--" fails when hyphens are not checked; undecoded
    // labels never arrive with that prefix, because toAscii decodes them first.
    if (decoded) {
        if (toNfc(label) != label)
            return false;
        if (std::find(label.begin(), label.end(), U'.') != label.end())
            return false;
        if (!options.checkHyphens && startsWithAce(label))
            return false;
    }
    // With checkHyphens, "--" in the third and fourth positions fails, as does a hyphen at either
    // end, as in "ab--c" or "-a".
    if (options.checkHyphens) {
        if (label.size() >= 4 && label[2] == '-' && label[3] == '-')
            return false;
        if (label.front() == '-' || label.back() == '-')
            return false;
    }
    if (isMark(label.front()))
        return false;
    // Mapped and ignored entries count as invalid here, which matters for decoded labels;
    // deviation characters stay valid in nontransitional processing. Under STD3 rules, only
    // lowercase letters, digits and '-' are allowed among ASCII characters.
    for (char32_t cp : label) {
        const IdnaStatus status = idnaEntry(cp).status;
        if (status != IdnaStatus::valid && status != IdnaStatus::deviation)
            return false;
        if (options.useStd3AsciiRules && cp < 0x80 && !isLdh(cp))
            return false;
    }
    return joinersAllowed(label);
}

}  // namespace

// Copies the ASCII code points and adds '-' after them if there are any. Then, for each larger
// code point in increasing order, it writes delta as variable-length digits. For example, "ü"
// (U+00FC) has no basic points, so delta becomes (0xFC - 0x80) * 1 = 124, written as 't', 'd',
// 'a', which gives "tda".
std::optional<std::string> punycodeEncode(std::u32string_view input) {
    std::string out;
    for (char32_t c : input)
        if (c < 0x80)
            out.push_back(static_cast<char>(c));
    const auto basic = static_cast<std::uint32_t>(out.size());
    std::uint32_t handled = basic;
    if (basic > 0)
        out.push_back('-');
    std::uint32_t n = kInitialN, delta = 0, bias = kInitialBias;
    while (handled < input.size()) {
        std::uint32_t m = kMaxInt;
        for (char32_t c : input)
            if (c >= n && c < m)
                m = c;
        // Refuses input whose delta would pass 2^32 - 1; the increment below catches the same case
        // by watching for a wrap to zero.
        if (m - n > (kMaxInt - delta) / (handled + 1))
            return std::nullopt;
        delta += (m - n) * (handled + 1);
        n = m;
        // Each code point below n adds one to delta, and each code point equal to n writes delta
        // and resets it.
        for (char32_t c : input) {
            if (c < n && ++delta == 0)
                return std::nullopt;
            if (c != n)
                continue;
            std::uint32_t q = delta;
            // Each digit at or above the threshold carries more digits, and the first digit below
            // it ends the number.
            for (std::uint32_t k = kBase;; k += kBase) {
                const std::uint32_t t = threshold(k, bias);
                if (q < t)
                    break;
                out.push_back(encodeDigit(t + (q - t) % (kBase - t)));
                q = (q - t) / (kBase - t);
            }
            out.push_back(encodeDigit(q));
            bias = adapt(delta, handled + 1, handled == basic);
            delta = 0;
            ++handled;
        }
        ++delta;
        ++n;
    }
    return out;
}

// Everything before the last '-' is copied as basic code points and must be ASCII. The rest is
// read as deltas, each giving a code point and its insertion position. For example, "tda" reads
// 19, 3 and 0 at weights 1, 35 and 1225, so i = 19 + 105 = 124, n becomes 0x80 + 124 = 0xFC, and
// U+00FC is inserted at position 0.
std::optional<std::u32string> punycodeDecode(std::string_view input) {
    std::u32string out;
    const std::size_t delimiter = input.rfind('-');
    std::size_t in = 0;
    if (delimiter != std::string_view::npos) {
        for (std::size_t j = 0; j < delimiter; ++j) {
            const auto c = static_cast<unsigned char>(input[j]);
            if (c >= 0x80)
                return std::nullopt;
            out.push_back(c);
        }
        in = delimiter + 1;
        // A leading delimiter with nothing before it is no delimiter at all.
        if (delimiter == 0)
            in = 0;
    }
    std::uint32_t n = kInitialN, i = 0, bias = kInitialBias;
    while (in < input.size()) {
        const std::uint32_t oldi = i;
        std::uint32_t w = 1;
        for (std::uint32_t k = kBase;; k += kBase) {
            if (in >= input.size())
                return std::nullopt;
            const auto digit = decodeDigit(input[in++]);
            if (!digit)
                return std::nullopt;
            // Each addition and multiplication is checked before it happens, so an oversized digit
            // string fails instead of wrapping.
            if (*digit > (kMaxInt - i) / w)
                return std::nullopt;
            i += *digit * w;
            const std::uint32_t t = threshold(k, bias);
            if (*digit < t)
                break;
            if (w > kMaxInt / (kBase - t))
                return std::nullopt;
            w *= kBase - t;
        }
        // i counts positions over a string one longer than the current output, so n advances by
        // the number of full passes and i keeps the insertion position.
        const auto length = static_cast<std::uint32_t>(out.size() + 1);
        bias = adapt(i - oldi, length, oldi == 0);
        if (i / length > kMaxInt - n)
            return std::nullopt;
        n += i / length;
        i %= length;
        // A decoded value must lie above ASCII and be a Unicode scalar value, so a basic code
        // point encoded as a delta fails.
        if (n < 0x80 || n > 0x10FFFF || (n >= 0xD800 && n <= 0xDFFF))
            return std::nullopt;
        out.insert(out.begin() + i, static_cast<char32_t>(n));
        ++i;
    }
    return out;
}

// One disallowed code point fails the whole domain, though the mapping loop still runs to the end
// first.
std::optional<std::string> toAscii(std::u32string_view domain, const ToAsciiOptions& options) {
    bool error = false;

    std::u32string mapped;
    mapped.reserve(domain.size());
    // Mapped code points are replaced by their entry's run in kIdnaMappingPool, which can be
    // several code points, and ignored ones are dropped.
    for (char32_t cp : domain) {
        const IdnaRange& entry = idnaEntry(cp);
        switch (entry.status) {
            case IdnaStatus::valid:
            case IdnaStatus::deviation:
                mapped.push_back(cp);
                break;
            case IdnaStatus::mapped:
                mapped.append(kIdnaMappingPool + entry.offset, entry.length);
                break;
            case IdnaStatus::ignored:
                break;
            case IdnaStatus::disallowed:
                mapped.push_back(cp);
                error = true;
                break;
        }
    }
    if (error)
        return std::nullopt;
    const std::u32string normalized = toNfc(mapped);

    std::vector<std::u32string> labels;
    std::size_t start = 0;
    // The split on U+002E comes after mapping and NFC; each dot ends a label, so "a." gives "a"
    // and an empty final label.
    while (true) {
        const std::size_t dot = normalized.find(U'.', start);
        const std::size_t end = dot == std::u32string::npos ? normalized.size() : dot;
        std::u32string label = normalized.substr(start, end - start);
        // An "xn--" label must be ASCII and at most 1024 code points long. It is decoded without
        // its prefix and must yield a non-empty label that is not all ASCII, so "xn--" alone
        // fails. The decoded form replaces the label and is encoded again at the end.
        if (startsWithAce(label)) {
            if (!isAscii(label) || label.size() > kMaxPunycodeLabel)
                return std::nullopt;
            std::string ascii(label.begin() + 4, label.end());
            auto decoded = punycodeDecode(ascii);
            if (!decoded || decoded->empty() || isAscii(*decoded))
                return std::nullopt;
            if (!labelValid(*decoded, true, options))
                return std::nullopt;
            label = std::move(*decoded);
        } else if (!labelValid(label, false, options)) {
            return std::nullopt;
        }
        labels.push_back(std::move(label));
        if (dot == std::u32string::npos)
            break;
        start = dot + 1;
    }

    // The bidi rule applies to every non-empty label, but only when some label holds an R, AL or
    // AN character.
    const bool bidiDomain =
        std::any_of(labels.begin(), labels.end(), [](const std::u32string& label) {
            return std::any_of(label.begin(), label.end(),
                               [](char32_t c) { return isRtlClass(bidiClass(c)); });
        });
    if (bidiDomain) {
        for (const auto& label : labels)
            if (!label.empty() && !satisfiesBidiRule(label))
                return std::nullopt;
    }

    std::string out;
    for (std::size_t l = 0; l < labels.size(); ++l) {
        if (l > 0)
            out.push_back('.');
        const std::u32string& label = labels[l];
        // ASCII labels are written as they are; others get "xn--" and their Punycode, so the input
        // "xn--tda" comes out as "xn--tda" again.
        if (isAscii(label)) {
            for (char32_t c : label)
                out.push_back(static_cast<char>(c));
        } else {
            if (label.size() > kMaxPunycodeLabel)
                return std::nullopt;
            auto encoded = punycodeEncode(label);
            if (!encoded)
                return std::nullopt;
            out += "xn--";
            out += *encoded;
        }
    }

    // One trailing dot is allowed; after it is removed, the name must be 1 to 253 characters and
    // each label 1 to 63.
    if (options.verifyDnsLength) {
        std::string_view name = out;
        if (!name.empty() && name.back() == '.')
            name.remove_suffix(1);
        if (name.empty() || name.size() > 253)
            return std::nullopt;
        std::size_t from = 0;
        while (true) {
            const std::size_t dot = name.find('.', from);
            const std::size_t length = (dot == std::string_view::npos ? name.size() : dot) - from;
            if (length == 0 || length > 63)
                return std::nullopt;
            if (dot == std::string_view::npos)
                break;
            from = dot + 1;
        }
    }
    return out;
}

}  // namespace platform::url::detail
