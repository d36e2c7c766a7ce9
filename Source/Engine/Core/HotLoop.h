#pragma once

// The hot loops are built for AVX2 as well where the processor has it. The choice is
// made by the dynamic loader, before any sanitizer runtime is ready, so instrumented
// builds keep the one plain version.
#if defined(__x86_64__) && defined(__linux__) && ! defined(__SANITIZE_THREAD__) && ! defined(__SANITIZE_ADDRESS__)
#if defined(__has_feature)
#if __has_feature(thread_sanitizer) || __has_feature(address_sanitizer)
#define KORVEX_HOT_LOOP
#endif
#endif
#ifndef KORVEX_HOT_LOOP
#define KORVEX_HOT_LOOP __attribute__ ((target_clones ("avx2", "default")))
#endif
#else
#define KORVEX_HOT_LOOP
#endif
