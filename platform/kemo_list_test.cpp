// Tests of the intrusive list: order of insertion, removal with poisoned
// links, and iteration that removes entries as it goes.
#include "platform/kemo_list.h"

#include <gtest/gtest.h>

#include <vector>

namespace {

// Exercises the list macros on records held in local arrays. The link sits behind id, so
// list_entry must subtract a real offset to get back to the record. Each test builds a list,
// changes it and compares the order that ids() reads by following the next links.
struct Item {
  int id;
  struct list_head link;
};

std::vector<int> ids(struct list_head *head) {
  std::vector<int> out;
  Item *pos;
  list_for_each_entry(pos, head, link) { out.push_back(pos->id); }
  return out;
}

TEST(KemoList, TailAndHeadInsertionKeepTheirOrder) {
  struct list_head head;
  INIT_LIST_HEAD(&head);
  EXPECT_EQ(list_empty(&head), 1);
  Item items[4] = {{1, {}}, {2, {}}, {3, {}}, {4, {}}};
  list_add_tail(&items[1].link, &head);
  list_add_tail(&items[2].link, &head);
  list_add(&items[0].link, &head);
  list_add_tail(&items[3].link, &head);
  EXPECT_EQ(list_empty(&head), 0);
  EXPECT_EQ(ids(&head), (std::vector<int>{1, 2, 3, 4}));
  EXPECT_EQ(list_first_entry(&head, Item, link)->id, 1);
  // ids() follows only next, so the backward link is checked separately.
  EXPECT_EQ(head.prev, &items[3].link);
}

TEST(KemoList, RemovalPoisonsTheLinksAndSafeIterationMayRemove) {
  struct list_head head = LIST_HEAD_INIT(head);
  Item items[5];
  for (int i = 0; i < 5; i++) {
    items[i].id = i;
    list_add_tail(&items[i].link, &head);
  }
  list_del(&items[2].link);
  EXPECT_EQ(items[2].link.next, reinterpret_cast<struct list_head *>(0x100100));
  EXPECT_EQ(items[2].link.prev, reinterpret_cast<struct list_head *>(0x200200));
  EXPECT_EQ(ids(&head), (std::vector<int>{0, 1, 3, 4}));

  Item *pos;
  Item *next;
  // list_del poisons the links of the removed entry, so the loop must have saved the next entry
  // beforehand; 1 and 3 go, 0 and 4 stay.
  list_for_each_entry_safe(pos, next, &head, link) {
    if (pos->id % 2 == 1) {
      list_del(&pos->link);
    }
  }
  EXPECT_EQ(ids(&head), (std::vector<int>{0, 4}));

  struct list_head *p;
  struct list_head *n;
  list_for_each_safe(p, n, &head) { list_del_init(p); }
  EXPECT_EQ(list_empty(&head), 1);
  EXPECT_EQ(list_empty(&items[0].link), 1);
  int count = 0;
  list_for_each(p, &head) { count++; }
  EXPECT_EQ(count, 0);
}

}  // namespace
