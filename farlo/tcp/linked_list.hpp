#pragma once
// Lists threaded through their items, for what a loop keeps track of without owning it: linking
// and unlinking touch only the item, its neighbours and the list's head.

namespace farlo {

template <typename T>
struct ListLinks {
  T* prev = nullptr;
  T* next = nullptr;
};

// `links` names the member of T that threads the list whose first item is `head`.
template <typename T, ListLinks<T> T::*links>
void LinkFirst(T*& head, T& item) {
  (item.*links).prev = nullptr;
  (item.*links).next = head;
  if (head != nullptr) (head->*links).prev = &item;
  head = &item;
}

// Takes `item` off the list; an item on no list is left as it is.
template <typename T, ListLinks<T> T::*links>
void Unlink(T*& head, T& item) {
  auto& own = item.*links;
  if (own.prev != nullptr) {
    (own.prev->*links).next = own.next;
  } else if (head == &item) {
    head = own.next;
  }
  if (own.next != nullptr) (own.next->*links).prev = own.prev;
  own.prev = own.next = nullptr;
}

}  // namespace farlo
