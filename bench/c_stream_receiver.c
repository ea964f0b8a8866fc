/* The C library's side of the Python benchmark: receives stream 1:0 with a callback that adds up
 * the sample counts, driven by qelta_poll, until SAMPLES have arrived, and prints the seconds
 * from the start request to the last sample. Usage: c_stream_receiver HOST SAMPLES */
#define _POSIX_C_SOURCE 200809L
#include <pelkqelta.h>
#include <stdio.h>
#include <stdlib.h>
#include <time.h>

static void count_samples(void* user_data, const uint8_t* samples, uint32_t count) {
    (void)samples;
    *(unsigned long long*)user_data += count;
}

static double now_seconds(void) {
    struct timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return (double)t.tv_sec + (double)t.tv_nsec / 1e9;
}

int main(int argc, char** argv) {
    if (argc != 3) {
        fprintf(stderr, "usage: c_stream_receiver HOST SAMPLES\n");
        return 2;
    }
    const unsigned long long wanted = strtoull(argv[2], NULL, 10);
    TavroClient* hub = qelta_open(argv[1]);
    if (hub == NULL) {
        fprintf(stderr, "c_stream_receiver: open: %s\n", qelta_getlasterror());
        return 1;
    }
    unsigned long long samples = 0;
    const double start = now_seconds();
    int ok = qelta_set_sample_callback(hub, 1, 0, count_samples, &samples) &&
             qelta_start_stop_stream(hub, 1);
    while (ok && samples < wanted && now_seconds() - start < 120)
        ok = qelta_poll(hub, -1);
    const double seconds = now_seconds() - start;
    if (!ok || samples < wanted) {
        fprintf(stderr, "c_stream_receiver: %llu of %llu samples: %s\n", samples, wanted,
                qelta_getlasterror());
        qelta_close(hub);
        return 1;
    }
    printf("%.6f\n", seconds);
    qelta_start_stop_stream(hub, 0);
    qelta_close(hub);
    return 0;
}
