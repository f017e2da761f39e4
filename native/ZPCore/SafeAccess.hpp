#pragma once

// Element access that answers "none" for an index outside the collection
// instead of reading past its end.

#include <concepts>
#include <iterator>
#include <optional>
#include <type_traits>
#include <utility>

namespace ZPCore {

// A copy of the element at `index` when it is one of `collection`'s valid
// indices (0 up to its size, exclusive), otherwise none.
template <class Collection, std::integral Index>
auto safeAt(const Collection& collection, Index index)
    -> std::optional<std::remove_cvref_t<decltype(*std::begin(collection))>> {
    if (std::cmp_less(index, 0) || !std::cmp_less(index, std::size(collection)))
        return std::nullopt;
    auto position = std::begin(collection);
    using Difference = typename std::iterator_traits<decltype(position)>::difference_type;
    std::advance(position, static_cast<Difference>(index));
    return *position;
}

}  // namespace ZPCore
