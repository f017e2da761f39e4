#!/usr/bin/env python3
"""Writes the Unicode tables of the URL library's host processing as C++.

Inputs: the UTS #46 mapping table as published by the tr46 package
(lib/mappingTable.json: [[first, last] or cp, status, mapping?] rows, status
1 mapped, 2 valid, 3 disallowed, 6 deviation, 7 ignored) and the Unicode
Character Database folder (UnicodeData.txt, DerivedNormalizationProps.txt,
extracted/DerivedBidiClass.txt, extracted/DerivedJoiningType.txt).

Every table is a sorted list of code point ranges; the library looks them up
by binary search. The output goes to the build tree only.
"""

import json
import os
import sys

MAX_CP = 0x10FFFF


def data_lines(path):
    with open(path, encoding="utf-8") as f:
        for line in f:
            text = line.split("#", 1)[0].strip()
            if text:
                yield [field.strip() for field in text.split(";")]


def parse_range(text):
    if ".." in text:
        first, last = text.split("..")
        return int(first, 16), int(last, 16)
    return int(text, 16), int(text, 16)


def runs(values, default):
    """Collapses a dict cp -> value into sorted (first, last, value) runs,
    leaving out the default value."""
    out = []
    for cp in sorted(values):
        value = values[cp]
        if value == default:
            continue
        if out and out[-1][1] == cp - 1 and out[-1][2] == value:
            out[-1][1] = cp
        else:
            out.append([cp, cp, value])
    return out


def read_unicode_data(ucd):
    ccc = {}
    decomposition = {}
    marks = {}
    first = None
    for fields in data_lines(os.path.join(ucd, "UnicodeData.txt")):
        cp = int(fields[0], 16)
        name, category = fields[1], fields[2]
        if name.endswith(", First>"):
            first = cp
            continue
        span = range(first, cp + 1) if name.endswith(", Last>") else [cp]
        for c in span:
            if fields[3] != "0":
                ccc[c] = int(fields[3])
            if category.startswith("M"):
                marks[c] = 1
        if fields[5] and not fields[5].startswith("<"):
            decomposition[cp] = [int(x, 16) for x in fields[5].split()]
    return ccc, decomposition, marks


def full_decomposition(cp, decomposition):
    if cp not in decomposition:
        return [cp]
    out = []
    for part in decomposition[cp]:
        out.extend(full_decomposition(part, decomposition))
    return out


def read_composition_exclusions(ucd):
    excluded = set()
    for fields in data_lines(os.path.join(ucd, "DerivedNormalizationProps.txt")):
        if len(fields) >= 2 and fields[1] == "Full_Composition_Exclusion":
            first, last = parse_range(fields[0])
            excluded.update(range(first, last + 1))
    return excluded


def read_with_missing(path, names, default):
    """Reads a derived property file, honouring its @missing lines, which
    give the values of unassigned code points by block."""
    values = {}
    with open(path, encoding="utf-8") as f:
        for line in f:
            if line.startswith("# @missing:"):
                spec = line[len("# @missing:"):].split("#")[0]
                rng, value = [x.strip() for x in spec.split(";")]
                first, last = parse_range(rng)
                if value in names:
                    for c in range(first, last + 1):
                        values[c] = names[value]
    for fields in data_lines(path):
        first, last = parse_range(fields[0])
        value = names.get(fields[1], default)
        for c in range(first, last + 1):
            values[c] = value
    return values


BIDI = {
    "L": "L", "Left_To_Right": "L",
    "R": "R", "Right_To_Left": "R",
    "AL": "AL", "Arabic_Letter": "AL",
    "AN": "AN", "EN": "EN", "European_Terminator": "ET",
    "ES": "ES", "CS": "CS", "ET": "ET", "ON": "ON", "BN": "BN", "NSM": "NSM",
}
JOINING = {"L": "L", "R": "R", "D": "D", "T": "T", "C": "C"}
IDNA_STATUS = {1: "mapped", 2: "valid", 3: "disallowed", 6: "deviation", 7: "ignored"}


def read_idna(path):
    with open(path, encoding="utf-8") as f:
        rows = json.load(f)
    out = []
    pool = []
    pool_index = {}
    expected = 0
    for row in rows:
        first, last = (row[0][0], row[0][1]) if isinstance(row[0], list) else (row[0], row[0])
        if first != expected:
            sys.exit(f"{path}: rows leave a gap before U+{first:04X}")
        expected = last + 1
        status = IDNA_STATUS.get(row[1])
        if status is None:
            sys.exit(f"{path}: unknown status {row[1]} at U+{first:04X}")
        mapping = [ord(ch) for ch in row[2]] if len(row) > 2 else []
        key = tuple(mapping)
        if key not in pool_index:
            pool_index[key] = len(pool)
            pool.extend(mapping)
        offset = pool_index[key] if mapping else 0
        if out and out[-1][2] == status and not mapping and out[-1][4] == 0 and out[-1][1] == first - 1:
            out[-1][1] = last
        else:
            out.append([first, last, status, offset, len(mapping)])
    if expected != MAX_CP + 1:
        sys.exit(f"{path}: rows end at U+{expected - 1:04X}")
    return out, pool


def emit_ranges(out, name, rows, value):
    out.append(f"const CodePointRange<{value[0]}> {name}[] = {{")
    for first, last, v in rows:
        out.append(f"    {{0x{first:X}, 0x{last:X}, {value[1](v)}}},")
    out.append("};")
    out.append(f"const std::size_t {name}Size = std::size({name});")
    out.append("")


def main():
    if len(sys.argv) != 4:
        sys.exit("usage: generate_tables.py MAPPING_JSON UCD_DIR OUTPUT_CPP")
    mapping_json, ucd, output = sys.argv[1:]

    ccc, decomposition, marks = read_unicode_data(ucd)
    excluded = read_composition_exclusions(ucd)
    bidi = read_with_missing(os.path.join(ucd, "extracted", "DerivedBidiClass.txt"), BIDI, "Other")
    joining = read_with_missing(os.path.join(ucd, "extracted", "DerivedJoiningType.txt"), JOINING, "U")
    idna, pool = read_idna(mapping_json)

    decompositions = []
    decomposition_pool = []
    for cp in sorted(decomposition):
        full = full_decomposition(cp, decomposition)
        decompositions.append((cp, len(decomposition_pool), len(full)))
        decomposition_pool.extend(full)
    compositions = sorted(
        (parts[0], parts[1], cp)
        for cp, parts in decomposition.items()
        if len(parts) == 2 and cp not in excluded)

    out = [
        "// Generated by platform/url/tools/generate_tables.py. Do not edit.",
        '#include "platform/url/UnicodeTables.hpp"',
        "",
        "#include <iterator>",
        "",
        "namespace platform::url::detail {",
        "",
        "const IdnaRange kIdnaRanges[] = {",
    ]
    for first, last, status, offset, length in idna:
        out.append(f"    {{0x{first:X}, 0x{last:X}, IdnaStatus::{status}, {length}, {offset}}},")
    out.append("};")
    out.append("const std::size_t kIdnaRangesSize = std::size(kIdnaRanges);")
    out.append("const char32_t kIdnaMappingPool[] = {")
    for i in range(0, len(pool), 12):
        out.append("    " + " ".join(f"0x{c:X}," for c in pool[i:i + 12]))
    out.append("};")
    out.append("")

    out.append("const Decomposition kDecompositions[] = {")
    for cp, offset, length in decompositions:
        out.append(f"    {{0x{cp:X}, {offset}, {length}}},")
    out.append("};")
    out.append("const std::size_t kDecompositionsSize = std::size(kDecompositions);")
    out.append("const char32_t kDecompositionPool[] = {")
    for i in range(0, len(decomposition_pool), 12):
        out.append("    " + " ".join(f"0x{c:X}," for c in decomposition_pool[i:i + 12]))
    out.append("};")
    out.append("const Composition kCompositions[] = {")
    for a, b, c in compositions:
        out.append(f"    {{0x{a:X}, 0x{b:X}, 0x{c:X}}},")
    out.append("};")
    out.append("const std::size_t kCompositionsSize = std::size(kCompositions);")
    out.append("")

    emit_ranges(out, "kCombiningClasses", runs(ccc, 0), ("std::uint8_t", str))
    emit_ranges(out, "kMarks", runs(marks, 0), ("bool", lambda v: "true"))
    emit_ranges(out, "kBidiClasses", runs(bidi, "L"), ("BidiClass", lambda v: f"BidiClass::{v}"))
    emit_ranges(out, "kJoiningTypes", runs(joining, "U"), ("JoiningType", lambda v: f"JoiningType::{v}"))

    out.append("}  // namespace platform::url::detail")
    text = "\n".join(out) + "\n"
    tmp = output + ".tmp"
    with open(tmp, "w", encoding="utf-8") as f:
        f.write(text)
    os.replace(tmp, output)


if __name__ == "__main__":
    main()
