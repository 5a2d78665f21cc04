/* A wall clock the test controls, preloaded into the server (LD_PRELOAD):
 * every reading of CLOCK_REALTIME, time() and gettimeofday() is shifted by
 * the whole seconds written in the file that FAKECLOCK_OFFSET_FILE names,
 * read again at each call. Monotonic clocks are left alone. */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/time.h>
#include <time.h>

static long long offset_seconds(void) {
    const char* path = getenv("FAKECLOCK_OFFSET_FILE");
    long long off = 0;
    if (!path) return 0;
    FILE* f = fopen(path, "r");
    if (!f) return 0;
    if (fscanf(f, "%lld", &off) != 1) off = 0;
    fclose(f);
    return off;
}

int clock_gettime(clockid_t id, struct timespec* ts) {
    static int (*real)(clockid_t, struct timespec*);
    if (!real) real = (int (*)(clockid_t, struct timespec*))dlsym(RTLD_NEXT, "clock_gettime");
    int r = real(id, ts);
    if (r == 0 && (id == CLOCK_REALTIME || id == CLOCK_REALTIME_COARSE)) ts->tv_sec += offset_seconds();
    return r;
}

int gettimeofday(struct timeval* tv, void* tz) {
    static int (*real)(struct timeval*, void*);
    if (!real) real = (int (*)(struct timeval*, void*))dlsym(RTLD_NEXT, "gettimeofday");
    int r = real(tv, tz);
    if (r == 0 && tv) tv->tv_sec += offset_seconds();
    return r;
}

time_t time(time_t* out) {
    struct timespec ts;
    clock_gettime(CLOCK_REALTIME, &ts);
    if (out) *out = ts.tv_sec;
    return ts.tv_sec;
}
