/*
 * Decodes and encodes UTF-8, repairs ill-formed UTF-8, normalises text to NFC and answers
 * per-code-point property queries, all from the generated tables in UnicodeTables.hpp. decodeOne
 * is the only decoder: decodeUtf8 collects its results, and sanitizeUtf8 uses it to decide which
 * bytes to copy and which to replace. toNfc runs three passes in a fixed order: full decomposition
 * through decompose, canonical reordering by combiningClass, then pairwise composition through
 * compose. The property queries share one binary search over sorted, disjoint ranges and return a
 * default for code points outside every range.
 */
#include "platform/url/Unicode.hpp"

#include <algorithm>
#include <vector>

namespace platform::url::detail {

namespace {

// Returned by decodeOne for every ill-formed sequence, but also for a well-formed encoded U+FFFD,
// so callers cannot tell the two apart from the value alone.
constexpr char32_t kReplacement = 0xFFFD;

// Hangul syllables compose and decompose by arithmetic, not by table.
constexpr char32_t kSBase = 0xAC00, kLBase = 0x1100, kVBase = 0x1161, kTBase = 0x11A7;
constexpr char32_t kLCount = 19, kVCount = 21, kTCount = 28;
// NCount is the number of vowel and trailing pairs per leading consonant (21 × 28 = 588), and
// SCount is the size of the whole syllable block (19 × 588 = 11172), which runs from kSBase up to
// kSBase + kSCount, exclusive.
constexpr char32_t kNCount = kVCount * kTCount, kSCount = kLCount * kNCount;

// upper_bound finds the first range whose first is above cp, and stepping back gives the last
// range starting at or before cp. The table is disjoint, so that range is the only candidate, and
// it matches only if cp <= last. Example with ranges [0x300,0x314] and [0x315,0x315]: cp 0x316
// lands past the end, steps back to the second range, fails 0x316 <= 0x315 and gets the fallback.
// A cp below the first range leaves it == table.
template <class Value>
Value lookup(const CodePointRange<Value>* table, std::size_t size, char32_t cp, Value fallback) {
    const auto* end = table + size;
    const auto* it = std::upper_bound(
        table, end, cp, [](char32_t c, const CodePointRange<Value>& r) { return c < r.first; });
    if (it == table)
        return fallback;
    --it;
    return cp <= it->last ? it->value : fallback;
}

// The length of the well-formed UTF-8 sequence at the start of bytes, or 0
// with `consumed` set to the length of the maximal ill-formed prefix.
char32_t decodeOne(std::string_view bytes, std::size_t& consumed) {
    const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(bytes[i]); };
    const unsigned char lead = byte(0);
    // Starting at 1 means every call advances by at least one byte, even on a bad lead byte, so
    // the decoding loops terminate. The caller must pass a non-empty view, because byte(0) is read
    // unchecked.
    consumed = 1;
    if (lead < 0x80)
        return lead;
    std::size_t need;
    char32_t cp;
    // These bounds apply only to the first continuation byte and are reset to 80..BF after it. E0
    // needs A0 or more (no overlong three-byte forms), ED stops at 9F (no surrogates), F0 needs 90
    // or more (no overlong four-byte forms) and F4 stops at 8F (nothing above U+10FFFF).
    unsigned char lower = 0x80, upper = 0xBF;
    if (lead >= 0xC2 && lead <= 0xDF) {
        need = 1;
        cp = lead & 0x1F;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        need = 2;
        cp = lead & 0x0F;
        if (lead == 0xE0)
            lower = 0xA0;
        if (lead == 0xED)
            upper = 0x9F;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        need = 3;
        cp = lead & 0x07;
        if (lead == 0xF0)
            lower = 0x90;
        if (lead == 0xF4)
            upper = 0x8F;
    } else {
        // Lead bytes 80..C1 and F5..FF never start a sequence, so one byte becomes one
        // replacement.
        return kReplacement;
    }
    for (std::size_t i = 1; i <= need; ++i) {
        // A sequence cut off by the end of input yields one replacement covering the continuation
        // bytes accepted so far.
        if (i >= bytes.size())
            return kReplacement;
        const unsigned char b = byte(i);
        if (b < lower || b > upper)
            return kReplacement;
        lower = 0x80;
        upper = 0xBF;
        cp = (cp << 6) | (b & 0x3F);
        // consumed grows only after a byte is accepted, so a rejected byte is left for the next
        // call. Example: E0 A0 41 accepts A0, rejects 41 and returns a replacement with consumed
        // 2, and the next call decodes 41 as 'A'.
        consumed = i + 1;
    }
    return cp;
}

// Hangul syllables split by arithmetic. Example: U+AC01 gives s = 1, L = 0x1100 + 1/588 = U+1100,
// V = 0x1161 + (1 % 588)/28 = U+1161, and since 1 % 28 = 1, T = U+11A8. Other code points come
// from the table, whose pool entries are already fully decomposed, so one lookup is enough. A code
// point without an entry is copied unchanged.
void decompose(char32_t cp, std::u32string& out) {
    if (cp >= kSBase && cp < kSBase + kSCount) {
        const char32_t s = cp - kSBase;
        out.push_back(kLBase + s / kNCount);
        out.push_back(kVBase + (s % kNCount) / kTCount);
        if (s % kTCount != 0)
            out.push_back(kTBase + s % kTCount);
        return;
    }
    const auto* end = kDecompositions + kDecompositionsSize;
    const auto* it =
        std::lower_bound(kDecompositions, end, cp,
                         [](const Decomposition& d, char32_t c) { return d.codePoint < c; });
    if (it != end && it->codePoint == cp) {
        out.append(kDecompositionPool + it->offset, it->length);
    } else {
        out.push_back(cp);
    }
}

// The primary composite of the pair, or 0.
char32_t compose(char32_t a, char32_t b) {
    // Leading consonant plus vowel makes an LV syllable with no trailing part. Example: U+1100
    // with U+1161 gives 0xAC00 + (0 × 21 + 0) × 28 = U+AC00.
    if (a >= kLBase && a < kLBase + kLCount && b >= kVBase && b < kVBase + kVCount)
        return kSBase + ((a - kLBase) * kVCount + (b - kVBase)) * kTCount;
    // Only an LV syllable (index divisible by 28) takes a trailing consonant, and b must lie
    // strictly above kTBase, because kTBase itself stands for no trailing consonant. Example:
    // U+AC00 with U+11A8 gives U+AC01.
    if (a >= kSBase && a < kSBase + kSCount && (a - kSBase) % kTCount == 0 && b > kTBase &&
        b < kTBase + kTCount)
        return a + (b - kTBase);
    const auto* end = kCompositions + kCompositionsSize;
    const auto* it = std::lower_bound(
        kCompositions, end, std::pair{a, b}, [](const Composition& c, const auto& key) {
            return c.first != key.first ? c.first < key.first : c.second < key.second;
        });
    return it != end && it->first == a && it->second == b ? it->composite : 0;
}

}  // namespace

std::u32string decodeUtf8(std::string_view bytes) {
    std::u32string out;
    out.reserve(bytes.size());
    while (!bytes.empty()) {
        std::size_t consumed;
        out.push_back(decodeOne(bytes, consumed));
        bytes.remove_prefix(consumed);
    }
    return out;
}

void appendUtf8(std::string& out, char32_t cp) {
    if (cp < 0x80) {
        out.push_back(static_cast<char>(cp));
    } else if (cp < 0x800) {
        out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else if (cp < 0x10000) {
        out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else {
        out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    }
}

std::string encodeUtf8(std::u32string_view codePoints) {
    std::string out;
    out.reserve(codePoints.size());
    for (char32_t cp : codePoints)
        appendUtf8(out, cp);
    return out;
}

std::string sanitizeUtf8(std::string_view bytes) {
    std::string out;
    out.reserve(bytes.size());
    while (!bytes.empty()) {
        std::size_t consumed;
        const char32_t cp = decodeOne(bytes, consumed);
        // A well-formed U+FFFD and an ill-formed four-byte prefix cut after three bytes both
        // return kReplacement with consumed 3, so the bytes themselves decide. Original bytes are
        // copied for valid input, and a fresh replacement is written for each ill-formed run.
        if (cp == kReplacement && !(consumed == 3 && bytes.substr(0, 3) == "\xEF\xBF\xBD")) {
            appendUtf8(out, kReplacement);
        } else {
            out.append(bytes.substr(0, consumed));
        }
        bytes.remove_prefix(consumed);
    }
    return out;
}

// Every pass reads the output of the one before it. Composition depends on the canonical order,
// and the order depends on full decomposition.
std::u32string toNfc(std::u32string_view text) {
    std::u32string decomposed;
    decomposed.reserve(text.size());
    for (char32_t cp : text)
        decompose(cp, decomposed);

    // Canonical ordering: a stable sort of each run of non-starters by class.
    for (std::size_t i = 0; i < decomposed.size();) {
        if (combiningClass(decomposed[i]) == 0) {
            ++i;
            continue;
        }
        std::size_t j = i;
        while (j < decomposed.size() && combiningClass(decomposed[j]) != 0)
            ++j;
        // The sort must be stable, because marks of equal class keep their input order in
        // canonical ordering. Starters bound each run and never move.
        std::stable_sort(
            decomposed.begin() + static_cast<std::ptrdiff_t>(i),
            decomposed.begin() + static_cast<std::ptrdiff_t>(j),
            [](char32_t a, char32_t b) { return combiningClass(a) < combiningClass(b); });
        i = j;
    }

    // Canonical composition. A character joins the last starter unless
    // something between them is a starter or has the same or a higher class.
    std::u32string out;
    out.reserve(decomposed.size());
    // npos means no starter has been seen yet, so leading non-starters are kept as they are.
    std::size_t starter = std::u32string::npos;
    std::uint8_t lastClass = 0;  // of the last character kept after the starter
    for (char32_t cp : decomposed) {
        const std::uint8_t cls = combiningClass(cp);
        if (starter != std::u32string::npos) {
            const bool adjacent = out.size() == starter + 1;
            // A character may compose only if it is directly after the starter, or if the last
            // kept character is a non-starter of a strictly lower class. Example: for a starter
            // followed by marks of class 230 and then 220 (an order the sort above does not
            // produce), the second mark is blocked.
            if (adjacent || (lastClass != 0 && lastClass < cls)) {
                if (const char32_t composite = compose(out[starter], cp)) {
                    out[starter] = composite;
                    // The absorbed character is not kept, so lastClass still describes the last
                    // kept character. This also lets a Hangul LV result take a following trailing
                    // consonant, because it stays adjacent.
                    continue;
                }
            }
        }
        if (cls == 0)
            starter = out.size();
        lastClass = cls;
        out.push_back(cp);
    }
    return out;
}

std::uint8_t combiningClass(char32_t cp) {
    return lookup(kCombiningClasses, kCombiningClassesSize, cp, std::uint8_t{0});
}

bool isMark(char32_t cp) {
    return lookup(kMarks, kMarksSize, cp, false);
}

BidiClass bidiClass(char32_t cp) {
    return lookup(kBidiClasses, kBidiClassesSize, cp, BidiClass::L);
}

JoiningType joiningType(char32_t cp) {
    return lookup(kJoiningTypes, kJoiningTypesSize, cp, JoiningType::U);
}

// The table has no gaps from U+0000 on, so upper_bound never returns the first row and the row
// before it always contains cp. For a code point above the last row's first, it returns end and
// the last row is used.
const IdnaRange& idnaEntry(char32_t cp) {
    const auto* end = kIdnaRanges + kIdnaRangesSize;
    const auto* it = std::upper_bound(kIdnaRanges, end, cp,
                                      [](char32_t c, const IdnaRange& r) { return c < r.first; });
    // The table covers every code point from U+0000, so `it` is past the first row.
    return *(it - 1);
}

}  // namespace platform::url::detail
