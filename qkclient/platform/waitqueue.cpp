/*
 * Couples the base queue with two counting semaphores. A pusher first takes a permit from room_,
 * if there is a capacity, then inserts the element and releases a token on count_sem_; a taker
 * waits for that token, removes the element and gives the permit back. The token follows the
 * insertion, so a woken taker can find the element.
 */
#include "platform/waitqueue.h"

waitqueue::waitqueue(int32_t terminate_wakes, int32_t capacity) : terminate_wakes_(terminate_wakes) {
  // Starts with one permit per free place; without a capacity room_ stays null and pushers do not
  // wait.
  if (capacity > 0) room_.reset(new semaphore(capacity));
}

waitqueue::~waitqueue() = default;

uint32_t waitqueue::push(component* e) {
  if (room_) room_->wait(0);
  uint32_t n = pellox::queue::push(e);
  count_sem_.release(1);
  return n;
}

uint32_t waitqueue::push_by_priority(component* e) {
  if (room_) room_->wait(0);
  uint32_t n = insert_by_priority_from_front(e);
  count_sem_.release(1);
  return n;
}

componentp waitqueue::remove_first(pellox::queue_query& predicate) {
  componentp e = pellox::queue::remove_first(predicate);
  if (e && room_) room_->release(1);
  return e;
}

componentp waitqueue::wait_pop(bool& terminated, uint32_t milliseconds) {
  terminated = false;
  if (count_sem_.wait(milliseconds)) return componentp();  // timed out
  componentp e = pop();
  if (e && room_) room_->release(1);
  // Termination is reported only when nothing was popped, so queued elements are still handed out
  // first.
  if (!e && is_terminated()) terminated = true;
  return e;
}

componentp waitqueue::wait_pop(bool& terminated) { return wait_pop(terminated, 0); }

componentp waitqueue::wait_peek(bool& terminated, uint32_t milliseconds) {
  terminated = false;
  if (milliseconds == 0) return wait_peek(terminated);
  if (count_sem_.wait(milliseconds)) return componentp();
  count_sem_.release(1);  // the token stays for the taker
  componentp e = peek();
  if (!e && is_terminated()) terminated = true;
  return e;
}

componentp waitqueue::wait_peek(bool& terminated) {
  terminated = false;
  count_sem_.wait(0);
  componentp e = peek();
  if (!e && is_terminated()) {
    terminated = true;  // the wake-up token is used up
  } else {
    count_sem_.release(1);
  }
  return e;
}

void waitqueue::terminate() {
  // Set before the tokens are released, so a taker woken by one of them sees the flag.
  terminated_.store(true, std::memory_order_release);
  if (terminate_wakes_ > 0) count_sem_.release(terminate_wakes_);
}
