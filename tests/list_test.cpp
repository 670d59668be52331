// SPDX-License-Identifier: MIT
#include "list.h"

#include <gtest/gtest.h>

#include <vector>

namespace {

// Odd-sized elements show any stride or comparison that assumes pointers.
struct Triple {
    BYTE b[3];
};
// Tests compare raw storage with byte arrays, which works only if the element has no padding.
static_assert(sizeof(Triple) == 3, "packed test element");

// Three consecutive bytes, so triple(7) is {7, 8, 9}. The casts are needed because v + 1 is an
// int, which braces will not narrow.
Triple triple(BYTE v) { return Triple{{v, static_cast<BYTE>(v + 1), static_cast<BYTE>(v + 2)}}; }

std::vector<int> contents(const List<int>& l) {
    std::vector<int> out;
    for (UINT32 i = 0; i < l.size(); i++) out.push_back(l[i]);
    return out;
}

// Builds by single appends, so one to ten values leave a capacity of 10 and no values leave no
// storage. Several tests below count on that.
List<int> listOf(const std::vector<int>& values) {
    List<int> l;
    for (int v : values) l.append(v);
    return l;
}

}  // namespace

TEST(List, InitWithoutSizeHasNoStorage) {
    PtrList l;
    EXPECT_EQ(l.m_data, nullptr);
    EXPECT_EQ(l.size(), 0u);
    EXPECT_EQ(l.capacity(), 0u);
    // The element size of a pointer list is that of a 64-bit pointer.
    EXPECT_EQ(l.m_typeSize, 8u);
    EXPECT_TRUE(l.isEmpty());
}

TEST(List, InitWithSizeHasExactlyThatManySlotsInUse) {
    List<void*> l(3);
    EXPECT_NE(l.m_data, nullptr);
    EXPECT_EQ(l.size(), 3u);
    EXPECT_EQ(l.capacity(), 3u);
}

TEST(List, AppendGrowsInStepsAndKeepsOrder) {
    struct Step {
        UINT32 appends;
        UINT32 capacity;
    };
    // Capacity moves in tens: the 11th append takes it from 10 to 20, the 21st to 30. The same
    // list carries on from row to row.
    const Step steps[] = {{1, 10}, {10, 10}, {11, 20}, {20, 20}, {21, 30}, {25, 30}};
    List<int> l;
    int next = 0;
    for (const Step& s : steps) {
        while (l.size() < s.appends) l.append(next++);
        EXPECT_EQ(l.capacity(), s.capacity) << "after " << s.appends << " appends";
    }
    for (int i = 0; i < next; i++) EXPECT_EQ(l[i], i);
}

TEST(List, ResizeGrowsToExactSizeAndShrinkKeepsStorage) {
    List<int> l = listOf({0, 1, 2, 3, 4, 5, 6, 7, 8, 9});
    l.resize(4);
    // Kept to show that growing back within the capacity does not move the storage.
    int* storage = l.m_data;
    EXPECT_EQ(l.size(), 4u);
    EXPECT_EQ(l.capacity(), 10u);
    l.resize(10);
    EXPECT_EQ(l.m_data, storage);
    EXPECT_EQ(contents(l), (std::vector<int>{0, 1, 2, 3, 4, 5, 6, 7, 8, 9}));
    // Beyond the capacity, resize allocates exactly 25 slots where appends would have given 30.
    // The values of the new slots are left unchecked; only the first ten are compared after
    // shrinking back.
    l.resize(25);
    EXPECT_EQ(l.capacity(), 25u);
    EXPECT_EQ(l.size(), 25u);
    l.resize(10);
    EXPECT_EQ(contents(l), (std::vector<int>{0, 1, 2, 3, 4, 5, 6, 7, 8, 9}));
}

TEST(List, ReserveSetsExactCapacity) {
    List<int> l = listOf({10, 11, 12, 13, 14});
    l.reserve(40);
    EXPECT_EQ(l.capacity(), 40u);
    EXPECT_EQ(contents(l), (std::vector<int>{10, 11, 12, 13, 14}));

    int* storage = l.m_data;
    l.reserve(40);
    EXPECT_EQ(l.m_data, storage);
    EXPECT_EQ(l.size(), 5u);

    // A capacity below the size cuts the list: of five elements the first two stay.
    l.reserve(2);
    EXPECT_EQ(l.capacity(), 2u);
    EXPECT_EQ(contents(l), (std::vector<int>{10, 11}));

    // Reserving nothing releases the storage but keeps the element size, which later appends
    // depend on.
    l.reserve(0);
    EXPECT_EQ(l.m_data, nullptr);
    EXPECT_EQ(l.size(), 0u);
    EXPECT_EQ(l.capacity(), 0u);
    EXPECT_EQ(l.m_typeSize, sizeof(int));
}

TEST(List, ReserveOnEmptyListGivesStorageWithoutElements) {
    List<int> l;
    l.reserve(7);
    EXPECT_NE(l.m_data, nullptr);
    EXPECT_EQ(l.capacity(), 7u);
    EXPECT_EQ(l.size(), 0u);
}

TEST(List, ClearedListTakesAppendsAgain) {
    List<Triple> l;
    l.append(triple(1));
    l.clear();
    EXPECT_EQ(l.m_data, nullptr);
    EXPECT_EQ(l.capacity(), 0u);
    // Works only because clear keeps the element size of 3; the first append then allocates ten
    // slots again.
    l.append(triple(7));
    EXPECT_EQ(l.m_typeSize, 3u);
    EXPECT_EQ(l.capacity(), 10u);
    EXPECT_EQ(l.exists(triple(7)), 0);
}

// One edit at `index`: the list before and after it.
struct EditCase {
    const char* name;
    std::vector<int> before;
    UINT32 index;
    std::vector<int> after;
};

TEST(List, InsertMovesTailUp) {
    const EditCase cases[] = {
        {"front", {1, 2, 3}, 0, {9, 1, 2, 3}},
        {"middle", {1, 2, 3}, 2, {1, 2, 9, 3}},
        {"end appends", {1, 2, 3}, 3, {1, 2, 3, 9}},
        {"into empty", {}, 0, {9}},
        {"front of full list", {0, 1, 2, 3, 4, 5, 6, 7, 8, 10}, 0, {9, 0, 1, 2, 3, 4, 5, 6, 7, 8, 10}},
    };
    for (const EditCase& c : cases) {
        List<int> l = listOf(c.before);
        l.insert(c.index, 9);
        EXPECT_EQ(contents(l), c.after) << c.name;
    }
    List<int> full = listOf({0, 1, 2, 3, 4, 5, 6, 7, 8, 9});
    // All ten slots are in use, so the insert has to grow the storage by one step before it moves
    // the tail.
    full.insert(5, 42);
    EXPECT_EQ(full.capacity(), 20u);
}

// The element passed is one of the list's own, l[source]: it is taken as
// it was before the storage grows or the tail moves.
TEST(List, AppendAndInsertTakeTheListsOwnElements) {
    struct Case {
        const char* name;
        std::vector<int> before;
        bool insert;
        UINT32 index;  // insert only
        UINT32 source;
        std::vector<int> after;
    };
    const std::vector<int> full = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9};
    const Case cases[] = {
        {"append with room", {1, 2, 3}, false, 0, 0, {1, 2, 3, 1}},
        {"append that grows", full, false, 0, 0, {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 0}},
        {"insert before the source", {1, 2, 3}, true, 0, 2, {3, 1, 2, 3}},
        {"insert at the source", {1, 2, 3}, true, 1, 1, {1, 2, 2, 3}},
        {"insert behind the source", {1, 2, 3}, true, 2, 0, {1, 2, 1, 3}},
        {"insert at the end", {1, 2, 3}, true, 3, 1, {1, 2, 3, 2}},
        {"insert that grows", full, true, 0, 9, {9, 0, 1, 2, 3, 4, 5, 6, 7, 8, 9}},
    };
    for (const Case& c : cases) {
        List<int> l = listOf(c.before);
        if (c.insert) {
            // The argument refers into the list's own storage. Inserting l[2] of {1, 2, 3} at 0
            // moves 2 into that slot, so an element read after the move would give 2 in place of
            // 3; after a growth the reference would point to released storage.
            l.insert(c.index, l[c.source]);
        } else {
            l.append(l[c.source]);
        }
        EXPECT_EQ(contents(l), c.after) << c.name;
    }
}

TEST(List, InsertOfOwnElementMovesWholeOddSizedElements) {
    List<Triple> l;
    for (BYTE v = 0; v < 30; v += 10) l.append(triple(v));
    l.insert(0, l[1]);
    ASSERT_EQ(l.size(), 4u);
    // l[1] is {10, 11, 12}; it appears at the front and again in its old place, now third.
    const BYTE expected[] = {10, 11, 12, 0, 1, 2, 10, 11, 12, 20, 21, 22};
    EXPECT_TRUE(MemEqual(l.m_data, const_cast<BYTE*>(expected), sizeof(expected)));
}

TEST(List, RemoveAtMovesTailDownAndKeepsCapacity) {
    const EditCase cases[] = {
        {"front", {1, 2, 3, 4}, 0, {2, 3, 4}},
        {"middle", {1, 2, 3, 4}, 1, {1, 3, 4}},
        {"last", {1, 2, 3, 4}, 3, {1, 2, 3}},
        {"only", {5}, 0, {}},
    };
    for (const EditCase& c : cases) {
        List<int> l = listOf(c.before);
        l.removeAt(c.index);
        EXPECT_EQ(contents(l), c.after) << c.name;
        // Removing never gives storage back, not even when the only element goes.
        EXPECT_EQ(l.capacity(), 10u) << c.name;
    }
}

TEST(List, InsertAndRemoveUseElementSize) {
    List<Triple> l;
    for (BYTE v = 0; v < 30; v += 10) l.append(triple(v));
    // The first bytes run 0, 100, 10, 20 after the insert and 100, 10, 20 after the removal. A
    // wrong stride would mix bytes of neighbouring elements.
    l.insert(1, triple(100));
    l.removeAt(0);
    ASSERT_EQ(l.size(), 3u);
    const BYTE expected[] = {100, 101, 102, 10, 11, 12, 20, 21, 22};
    EXPECT_TRUE(MemEqual(l.m_data, const_cast<BYTE*>(expected), sizeof(expected)));
}

TEST(List, ExistsFindsFirstEqualElement) {
    List<Triple> l;
    // An empty list has no storage to search, and the answer is still -1.
    EXPECT_EQ(l.exists(triple(1)), -1);
    // The storage then reads 4 5 6, 7 8 9, 1 2 3, 7 8 9. The value at index 1 occurs again at
    // index 3, and the search must report the lower index.
    for (BYTE v : {4, 7, 1, 7}) l.append(triple(v));
    EXPECT_EQ(l.exists(triple(4)), 0);
    EXPECT_EQ(l.exists(triple(7)), 1);
    EXPECT_EQ(l.exists(triple(1)), 2);
    // Shares bytes with neighbours but is no element on its own.
    EXPECT_EQ(l.exists(Triple{{5, 6, 7}}), -1);
    EXPECT_EQ(l.exists(triple(9)), -1);
}

TEST(List, ExistsComparesPointerValues) {
    int a = 1, b = 1;
    List<int*> l;
    l.append(&a);
    EXPECT_EQ(l.exists(&a), 0);
    // a and b hold equal ints, so a match here would mean the pointed-to values were compared.
    EXPECT_EQ(l.exists(&b), -1);
}

TEST(List, MemEqualComparesEveryByte) {
    BYTE x[] = {1, 2, 3, 4};
    BYTE y[] = {1, 2, 3, 5};
    BYTE z[] = {0, 2, 3, 4};
    EXPECT_TRUE(MemEqual(x, y, 0));
    EXPECT_TRUE(MemEqual(x, y, 3));
    // The arrays differ only in their last byte, and in the next check only in the first, so both
    // ends of the range are covered.
    EXPECT_FALSE(MemEqual(x, y, 4));
    EXPECT_FALSE(MemEqual(x, z, 4));
    EXPECT_TRUE(MemEqual(x, x, 4));
}

TEST(List, CopyHasOwnStorageAndSourceCapacity) {
    List<int> source;
    source.reserve(20);
    for (int v : {1, 2, 3}) source.append(v);
    List<int> copy(source);
    EXPECT_NE(copy.m_data, source.m_data);
    // The copy takes over the reserved 20 slots, not just room for its three elements.
    EXPECT_EQ(copy.capacity(), 20u);
    EXPECT_EQ(contents(copy), (std::vector<int>{1, 2, 3}));
    // Each side is changed in turn; shared storage would show the change in the other list.
    copy[0] = 99;
    source.append(4);
    EXPECT_EQ(contents(source), (std::vector<int>{1, 2, 3, 4}));
    EXPECT_EQ(contents(copy), (std::vector<int>{99, 2, 3}));

    List<int> empty;
    List<int> emptyCopy(empty);
    EXPECT_EQ(emptyCopy.m_data, nullptr);
    EXPECT_EQ(emptyCopy.capacity(), 0u);
    EXPECT_EQ(emptyCopy.m_typeSize, sizeof(int));
}

TEST(List, FreeCopyTakesElementSizeFromSource) {
    List<Triple> source;
    source.append(triple(3));
    PtrList copy;
    // The target starts with 8-byte elements, so the 3 found afterwards can only have come from
    // the source.
    ListCopy(&copy, reinterpret_cast<const PtrList*>(&source));
    EXPECT_EQ(copy.m_typeSize, 3u);
    EXPECT_EQ(copy.m_size, 1u);
    EXPECT_TRUE(MemEqual(copy.m_data, source.m_data, 3));
}

TEST(List, AssignmentReplacesTargetAndIgnoresSelf) {
    // The sanitizer build reports the target's old storage if it leaks.
    List<int> target = listOf({7, 8});
    const List<int> source = listOf({1, 2, 3});
    target = source;
    EXPECT_NE(target.m_data, source.m_data);
    EXPECT_EQ(contents(target), (std::vector<int>{1, 2, 3}));

    int* storage = target.m_data;
    List<int>& alias = target;
    // Releasing the target's storage before copying would destroy the source too, so
    // self-assignment must leave the pointer and the elements as they were.
    target = alias;
    EXPECT_EQ(target.m_data, storage);
    EXPECT_EQ(contents(target), (std::vector<int>{1, 2, 3}));
}

TEST(List, AppendListAddsElementsWhenSizesMatch) {
    List<int> l = listOf({0, 1, 2, 3, 4, 5, 6, 7, 8, 9});
    List<int> more = listOf({10, 11, 12, 13, 14, 15, 16, 17, 18, 19, 20, 21, 22, 23, 24});
    l.append(more);
    EXPECT_EQ(l.size(), 25u);
    // 10 + 15 = 25 elements, rounded up to the next step of ten.
    EXPECT_EQ(l.capacity(), 30u);
    for (int i = 0; i < 25; i++) EXPECT_EQ(l[i], i);
    EXPECT_EQ(more.size(), 15u);

    int* storage = l.m_data;
    l.append(List<int>());
    EXPECT_EQ(l.m_data, storage);
    EXPECT_EQ(l.size(), 25u);
}

TEST(List, AppendListToItselfDoublesIt) {
    List<int> l = listOf({1, 2, 3, 4, 5, 6, 7});
    // Source and target are one object, so its size and storage change during the call. Only the
    // original seven elements may be copied; the 14 that result need a second step of capacity.
    l.append(l);
    EXPECT_EQ(contents(l), (std::vector<int>{1, 2, 3, 4, 5, 6, 7, 1, 2, 3, 4, 5, 6, 7}));
    EXPECT_EQ(l.capacity(), 20u);
}

TEST(List, AppendListOfOtherElementSizeChangesNothing) {
    int x = 0;
    PtrList l;
    l.append(&x);
    PtrList other;
    // Sets the pointer list up again for 3-byte elements, so that both lists have the same C++
    // type but different element sizes.
    ListInit(&other, 3, 0);
    Triple t = triple(5);
    ListAppend(&other, &t);
    // Element sizes 8 and 3 do not match, so the call must leave the target alone and not read the
    // bytes of a triple as a pointer.
    l.append(other);
    EXPECT_EQ(l.size(), 1u);
    EXPECT_EQ(l[0], &x);
    EXPECT_EQ(other.size(), 1u);
}
