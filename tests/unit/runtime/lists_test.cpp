// The circular doubly linked list primitive.
#include <vector>

#include <gtest/gtest.h>

#include "runtime/qor.h"

namespace {

// The link is the first member, so a dl_link_t pointer from the list can be cast back to its Item,
// as walk does.
struct Item {
    dl_link_t link;
    char name;
};

// Collects names from first to last. It stops at nullptr for an empty list, or when the circular
// chain comes back to the head, which acts as the sentinel.
std::vector<char> walk(dl_link_t *head) {
    std::vector<char> names;
    for (dl_link_t *e = _dl_head(head); e != nullptr && e != head; e = e->next) {
        names.push_back(reinterpret_cast<Item *>(e)->name);
    }
    return names;
}

TEST(ListTest, EmptyListsHaveNoHeadOrTail) {
    dl_link_t fresh;
    _dl_init(&fresh);
    EXPECT_EQ(_dl_head(&fresh), nullptr);
    EXPECT_EQ(_dl_tail(&fresh), nullptr);
    static dl_link_t never_initialised;  // all zero
    // A zeroed head, with null next and prev, is also reported as empty, so static lists can be
    // queried before _dl_init.
    EXPECT_EQ(_dl_head(&never_initialised), nullptr);
    EXPECT_EQ(_dl_tail(&never_initialised), nullptr);
}

// _dl_insert(e, head) links e just before the head, so at the tail; _dl_append links it just after
// the head, so at the front.
TEST(ListTest, InsertAppendsAtTailAndAppendPutsFirst) {
    dl_link_t head;
    _dl_init(&head);
    Item a{{}, 'a'}, b{{}, 'b'}, c{{}, 'c'};
    _dl_insert(&a.link, &head);
    _dl_insert(&b.link, &head);
    EXPECT_EQ(walk(&head), (std::vector<char>{'a', 'b'}));
    _dl_append(&c.link, &head);
    EXPECT_EQ(walk(&head), (std::vector<char>{'c', 'a', 'b'}));
    EXPECT_EQ(_dl_head(&head), &c.link);
    EXPECT_EQ(_dl_tail(&head), &b.link);
}

// Relative to an element, the same rule holds: insert goes before it and append goes after it.
TEST(ListTest, InsertAndAppendRelativeToAnElement) {
    dl_link_t head;
    _dl_init(&head);
    Item a{{}, 'a'}, b{{}, 'b'}, x{{}, 'x'}, y{{}, 'y'};
    _dl_insert(&a.link, &head);
    _dl_insert(&b.link, &head);
    _dl_insert(&x.link, &b.link);  // before b
    _dl_append(&y.link, &a.link);  // after a
    EXPECT_EQ(walk(&head), (std::vector<char>{'a', 'y', 'x', 'b'}));
}

// After the last element is removed, the head points to itself again, exactly as _dl_init leaves
// it, and _dl_head reports nullptr.
TEST(ListTest, RemovingTheOnlyElementLeavesTheHeadLinkedToItself) {
    dl_link_t head;
    _dl_init(&head);
    Item a{{}, 'a'};
    _dl_insert(&a.link, &head);
    _dl_remove(&a.link);
    EXPECT_EQ(head.next, &head);
    EXPECT_EQ(head.prev, &head);
    EXPECT_EQ(_dl_head(&head), nullptr);
}

TEST(ListTest, RemovedElementStillPointsAtFormerNeighbours) {
    dl_link_t head;
    _dl_init(&head);
    Item a{{}, 'a'}, b{{}, 'b'}, c{{}, 'c'};
    for (Item *i : {&a, &b, &c}) _dl_insert(&i->link, &head);
    // _dl_remove relinks a and c to each other but leaves b's own prev and next unchanged.
    _dl_remove(&b.link);
    EXPECT_EQ(walk(&head), (std::vector<char>{'a', 'c'}));
    EXPECT_EQ(b.link.prev, &a.link);
    EXPECT_EQ(b.link.next, &c.link);
    // Walking on from a removed element, as a loop that took `next` first would.
    EXPECT_EQ(reinterpret_cast<Item *>(b.link.next)->name, 'c');
}

}  // namespace
