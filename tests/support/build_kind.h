// What kind of build the tests (and the server beside them) were compiled as.
#ifndef VELMORA_TESTS_SUPPORT_BUILD_KIND_H_
#define VELMORA_TESTS_SUPPORT_BUILD_KIND_H_

// Whether this is the sanitizer build, whose freed memory sits in quarantine: resident sizes
// say nothing there.
inline bool sanitized_build() {
#if defined(__SANITIZE_ADDRESS__)
  return true;
#else
  return false;
#endif
}

#endif  // VELMORA_TESTS_SUPPORT_BUILD_KIND_H_
