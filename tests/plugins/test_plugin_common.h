/* Shared by the test plug-ins: every call is appended as one line to the file named by the
   environment variable TARVEX_TEST_PLUGIN_LOG (nothing is logged when it is unset). */
#ifndef TEST_PLUGIN_COMMON_H
#define TEST_PLUGIN_COMMON_H

#include <stdarg.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "tarvex/plugin.h"

static inline void plugin_log(const char* fmt, ...) {
  const char* path = getenv("TARVEX_TEST_PLUGIN_LOG");
  if (!path || !*path) return;
  FILE* f = fopen(path, "a");
  if (!f) return;
  va_list ap;
  va_start(ap, fmt);
  vfprintf(f, fmt, ap);
  va_end(ap);
  fputc('\n', f);
  fclose(f);
}

/* "null" or the comma-separated words. */
static inline const char* words_text(const uint64_t* words, size_t n, char* buf, size_t cap) {
  if (!words) return "null";
  size_t used = 0;
  buf[0] = '\0';
  for (size_t i = 0; i < n && used + 24 < cap; ++i)
    used += (size_t)snprintf(buf + used, cap - used, i ? ",%llu" : "%llu", (unsigned long long)words[i]);
  return buf;
}

static inline const char* state_text(void* state) { return state ? (const char*)state : "null"; }

/* TARVEX_TEST_BATCH: "decline" declines every batch, "decline_first" only the first one
   after loading; anything else accepts. */
static inline int batch_declines(unsigned* calls) {
  const char* mode = getenv("TARVEX_TEST_BATCH");
  unsigned n = (*calls)++;
  if (!mode) return 0;
  if (strcmp(mode, "decline") == 0) return 1;
  if (strcmp(mode, "decline_first") == 0) return n == 0;
  return 0;
}

#endif
