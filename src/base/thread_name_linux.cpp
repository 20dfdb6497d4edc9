/*
 * Sets the calling thread's name through pthreads, cut to 15 bytes.
 */
#include <pthread.h>

#include <string>

#include "base/threads.h"

namespace pm {

void name_this_thread(std::string_view name) {
  const std::string cut(name.substr(0, 15));
  pthread_setname_np(pthread_self(), cut.c_str());
}

}  // namespace pm
