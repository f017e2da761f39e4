/*
 * Tests safeAt, which returns the element at an index as an optional, or nullopt when the index
 * lies outside the collection. It is checked on vectors, lists and plain arrays.
 */
#include <gtest/gtest.h>

#include <cstddef>
#include <limits>
#include <list>
#include <string>
#include <vector>

#include "ZPCore/SafeAccess.hpp"

using ZPCore::safeAt;

namespace {

TEST(SafeAccess, GivesTheElementsOfValidIndicesAndNoneOutside) {
    const std::vector<std::string> three{"a", "b", "c"};
    EXPECT_EQ(safeAt(three, 0), "a");
    EXPECT_EQ(safeAt(three, 1), "b");
    EXPECT_EQ(safeAt(three, 2), "c");
    EXPECT_EQ(safeAt(three, 3), std::nullopt);
    // A negative index gives nullopt.
    EXPECT_EQ(safeAt(three, -1), std::nullopt);
}

TEST(SafeAccess, HandlesExtremeIndicesEmptyAndNonRandomAccessCollections) {
    const std::vector<int> empty;
    EXPECT_EQ(safeAt(empty, 0), std::nullopt);
    const std::list<int> list{4, 5};
    EXPECT_EQ(safeAt(list, 1), 5);
    // Extreme indices of both signs also give nullopt on a list.
    EXPECT_EQ(safeAt(list, std::numeric_limits<std::size_t>::max()), std::nullopt);
    EXPECT_EQ(safeAt(list, std::numeric_limits<long long>::min()), std::nullopt);
    const int array[] = {7, 8};
    EXPECT_EQ(safeAt(array, 1), 8);
    EXPECT_EQ(safeAt(array, 2), std::nullopt);
}

}  // namespace
