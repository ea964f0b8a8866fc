/* minimal.c - connect to a hub, read its configuration, count the samples of stream 0:0 for two
 * seconds. Usage: minimal [HOST], HOST defaulting to 127.0.0.1.
 * Build: cc -std=c11 minimal.c $(pkg-config --cflags --libs pelkqelta) */
#include <pelkqelta.h>
#include <stdio.h>

/* Runs inside qelta_poll(); `samples` is valid only until it returns. */
static void count_samples(void* user_data, const uint8_t* samples, uint32_t count) {
    (void)samples;
    *(unsigned long*)user_data += count;
}

int main(int argc, char** argv) {
    TavroClient* hub = qelta_open(argc > 1 ? argv[1] : "127.0.0.1");
    if (hub == NULL) {
        fprintf(stderr, "minimal: open: %s\n", qelta_getlasterror());
        return 1;
    }
    Config config;
    unsigned long samples = 0;
    bool ok = qelta_get_config(hub, &config) &&
              qelta_set_sample_callback(hub, 0, 0, count_samples, &samples) &&
              qelta_start_stop_stream(hub, 1);
    for (int i = 0; ok && i < 20; ++i)
        ok = qelta_poll(hub, 100); /* the callback runs in here */
    ok = ok && qelta_start_stop_stream(hub, 0);
    if (!ok) {
        fprintf(stderr, "minimal: %s\n", qelta_getlasterror());
        qelta_close(hub);
        return 1;
    }
    printf("configuration: f1=%u f6=\"%s\"\n", (unsigned)config.f1, config.f6);
    printf("received %lu samples of stream 0:0 in 2 s\n", samples);
    qelta_close(hub);
    return 0;
}
