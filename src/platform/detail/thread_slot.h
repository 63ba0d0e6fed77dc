// One object per thread, made at its thread's first use and destroyed when that thread ends, for per-thread state
// that owns memory or handles.
//
// A `thread_local` of such a type is not safe in the Windows build: mingw-w64's GCC emulates thread-local storage,
// and winpthreads frees a thread's emulated storage through a thread-specific key whose destructor runs before the
// C++ runtime's thread-exit destructors, so those destructors read and free memory that is already freed (heap
// corruption at the end of every thread that used such a variable). The slot keeps its object on the heap and frees
// it from a thread-specific key of its own, which holds the object's address itself: its destructor never reads the
// emulated storage. Plain `thread_local` stays right for trivially destructible values (flags, counters, raw
// pointers).
//
// A slot is a static that is never destroyed (`static auto* slot = new ThreadSlot<T>;`), since threads may
// end while the process's statics go away. The main thread's object is not destroyed at the process's end.
#pragma once

#include <pthread.h>

#include <cstdlib>

namespace murmia::platform::detail {

template <class T>
class ThreadSlot {
 public:
  ThreadSlot() {
    // Without a key the process cannot keep per-thread state at all; this happens only with every key used up.
    if (pthread_key_create(&key_, &destroy) != 0) std::abort();
  }
  ThreadSlot(const ThreadSlot&) = delete;
  ThreadSlot& operator=(const ThreadSlot&) = delete;

  // The calling thread's object, made on first use.
  T& get() {
    if (void* p = pthread_getspecific(key_)) return *static_cast<T*>(p);
    auto* made = new T();
    if (pthread_setspecific(key_, made) != 0) std::abort();
    return *made;
  }

  // The calling thread's object if it has one, without making it.
  T* find() const { return static_cast<T*>(pthread_getspecific(key_)); }

 private:
  static void destroy(void* p) { delete static_cast<T*>(p); }

  pthread_key_t key_{};
};

}  // namespace murmia::platform::detail
