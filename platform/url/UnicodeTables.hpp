#pragma once

// The Unicode data behind host processing, generated at build time from the
// UTS #46 mapping table and the Unicode Character Database (see
// tools/generate_tables.py). Internal to the URL library.

#include <cstddef>
#include <cstdint>

namespace platform::url::detail {

enum class IdnaStatus : std::uint8_t { valid, mapped, deviation, ignored, disallowed };

struct IdnaRange {
    char32_t first;
    char32_t last;
    IdnaStatus status;
    std::uint8_t length;   // of the mapping, in code points
    std::uint32_t offset;  // into kIdnaMappingPool
};

// The bidirectional classes the bidi rule tells apart; every other class is
// Other.
enum class BidiClass : std::uint8_t { L, R, AL, AN, EN, ES, CS, ET, ON, BN, NSM, Other };

enum class JoiningType : std::uint8_t { U, L, R, D, T, C };

template <class Value>
struct CodePointRange {
    char32_t first;
    char32_t last;
    Value value;
};

struct Decomposition {
    char32_t codePoint;
    std::uint32_t offset;  // into kDecompositionPool; fully decomposed
    std::uint32_t length;
};

struct Composition {
    char32_t first;
    char32_t second;
    char32_t composite;
};

// Covers U+0000..U+10FFFF without gaps, sorted.
extern const IdnaRange kIdnaRanges[];
extern const std::size_t kIdnaRangesSize;
extern const char32_t kIdnaMappingPool[];

// Canonical decompositions only, sorted by code point.
extern const Decomposition kDecompositions[];
extern const std::size_t kDecompositionsSize;
extern const char32_t kDecompositionPool[];
// Primary composites, sorted by (first, second).
extern const Composition kCompositions[];
extern const std::size_t kCompositionsSize;

// Sorted, disjoint; a code point in none of the ranges has the default value
// (combining class 0, not a mark, bidi class L, joining type U).
extern const CodePointRange<std::uint8_t> kCombiningClasses[];
extern const std::size_t kCombiningClassesSize;
extern const CodePointRange<bool> kMarks[];
extern const std::size_t kMarksSize;
extern const CodePointRange<BidiClass> kBidiClasses[];
extern const std::size_t kBidiClassesSize;
extern const CodePointRange<JoiningType> kJoiningTypes[];
extern const std::size_t kJoiningTypesSize;

}  // namespace platform::url::detail
