/*
 * minimal.c - the smallest complete program on the library: connect to a hub, read its
 * configuration, receive one sample stream for two seconds and count the samples.
 *
 *   minimal [HOST]      (HOST defaults to 127.0.0.1)
 *
 * Build: cc -std=c11 minimal.c $(pkg-config --cflags --libs pelkqelta)
 */
#include <pelkqelta.h>
#include <stdio.h>

/* Runs inside qelta_poll(); the samples are only valid until it returns. */
static void count_samples(void* user_data, const uint8_t* samples, uint32_t count) {
    (void)samples;
    *(unsigned long*)user_data += count;
}

static int fail(TavroClient* hub, const char* what) {
    fprintf(stderr, "minimal: %s: %s\n", what, qelta_getlasterror());
    qelta_close(hub);
    return 1;
}

int main(int argc, char** argv) {
    const char* host = argc > 1 ? argv[1] : "127.0.0.1";
    TavroClient* hub = qelta_open(host);
    if (hub == NULL)
        return fail(NULL, "open");

    Config config;
    if (!qelta_get_config(hub, &config))
        return fail(hub, "get configuration");
    printf("configuration: f1=%u f2=%d f3=%g f6=\"%s\"\n", (unsigned)config.f1, (int)config.f2,
           (double)config.f3, config.f6);

    /* Stream kind 0, index 0: 8-byte samples. */
    unsigned long samples = 0;
    if (!qelta_set_sample_callback(hub, 0, 0, count_samples, &samples))
        return fail(hub, "register callback");
    if (!qelta_start_stop_stream(hub, 1))
        return fail(hub, "start streaming");
    for (int i = 0; i < 20; ++i)
        if (!qelta_poll(hub, 100))
            return fail(hub, "poll");
    if (!qelta_start_stop_stream(hub, 0))
        return fail(hub, "stop streaming");

    printf("received %lu samples of stream 0:0 in 2 s\n", samples);
    qelta_close(hub);
    return 0;
}
