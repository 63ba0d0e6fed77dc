// Linked into every program of the sanitizer build (MURMIA_SANITIZE=ON), so a test program run by CTest, by hand
// or by the stress script, and the program a test starts, all check the same way. The runtimes read these
// defaults first and the environment after them, so ASAN_OPTIONS, UBSAN_OPTIONS and LSAN_OPTIONS still win.
//
// Any report ends the process with a failing status: AddressSanitizer halts on its first error, UndefinedBehavior
// Sanitizer does too (the build also passes -fno-sanitize-recover), and LeakSanitizer fails the exit of a program
// that leaked. The leaks that are meant to be there are listed, each with its reason, in lsan.supp beside this
// file.

#ifndef MURMIA_LSAN_SUPPRESSIONS
#error "MURMIA_LSAN_SUPPRESSIONS names the suppression file"
#endif

#define MURMIA_SANITIZER_DEFAULTS extern "C" __attribute__((visibility("default"), used, no_sanitize_address))

MURMIA_SANITIZER_DEFAULTS const char* __asan_default_options() {
  return "halt_on_error=1:abort_on_error=0:detect_leaks=1:strict_string_checks=1:check_initialization_order=1:"
         "detect_odr_violation=2:detect_stack_use_after_return=0";
}

MURMIA_SANITIZER_DEFAULTS const char* __ubsan_default_options() {
  return "halt_on_error=1:print_stacktrace=1";
}

MURMIA_SANITIZER_DEFAULTS const char* __lsan_default_options() {
  return "suppressions=" MURMIA_LSAN_SUPPRESSIONS ":print_suppressions=0";
}
