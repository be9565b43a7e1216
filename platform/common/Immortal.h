// State of the platform layer that must outlive static destruction: detached threads may still
// post a semaphore or end while exit() runs the destructors of static objects, so the locks and
// tables they use are built in static storage on first use and never destroyed.
#pragma once

#include <new>

template <class T>
T& Immortal() {
  alignas(T) static unsigned char storage[sizeof(T)];
  static T* object = new (storage) T();
  return *object;
}
