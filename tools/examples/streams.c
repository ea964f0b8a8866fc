/* streams.c - receive several streams of different kinds from a hub and decode every sample.
 *
 * Selects streams 0:0 (two words per sample), 1:0 (one word) and 4:2 (four words), starts
 * streaming, polls for SECONDS seconds, stops, and prints for each stream its sample count and
 * the range of each channel's values. Every call is checked; a failure prints what failed with
 * the library's error text and ends the program with status 1.
 * Usage: streams [HOST [SECONDS]], HOST defaulting to 127.0.0.1, SECONDS to 2.
 * Build: cc -std=c11 streams.c $(pkg-config --cflags --libs pelkqelta) */
#include <pelkqelta.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#define MAX_WORDS 4

/* What one stream has received: its name, sample size, and per channel the smallest and the
 * largest value seen. */
typedef struct Stream {
    int kind;
    int index;
    unsigned words; /* 32-bit words per sample: 1 for kind 1, 4 for kind 4, 2 otherwise */
    unsigned long samples;
    float low[MAX_WORDS];
    float high[MAX_WORDS];
} Stream;

static unsigned words_of_kind(int kind) {
    return kind == 1 ? 1U : kind == 4 ? 4U : 2U;
}

/* One 32-bit little-endian word as a float. Samples have no alignment, so bytes are put
 * together one by one rather than read through a float pointer. */
static float word_as_float(const uint8_t* at) {
    const uint32_t bits =
        (uint32_t)at[0] | (uint32_t)at[1] << 8 | (uint32_t)at[2] << 16 | (uint32_t)at[3] << 24;
    float value;
    memcpy(&value, &bits, sizeof value);
    return value;
}

/* Runs inside qelta_poll() and the waits of other calls; `samples` is valid only until it
 * returns, so everything needed is taken from it here. */
static void on_samples(void* user_data, const uint8_t* samples, uint32_t count) {
    Stream* stream = user_data;
    for (uint32_t n = 0; n < count; ++n) {
        const uint8_t* sample = samples + (size_t)n * stream->words * 4;
        for (unsigned w = 0; w < stream->words; ++w) {
            const float value = word_as_float(sample + w * 4);
            if (stream->samples == 0 && n == 0) {
                stream->low[w] = stream->high[w] = value;
            } else {
                if (value < stream->low[w]) stream->low[w] = value;
                if (value > stream->high[w]) stream->high[w] = value;
            }
        }
    }
    stream->samples += count;
}

/* Prints the failure of `what` with the library's text; returns false for the caller to pass
 * on. Read right after the failing call: the text is shared by the whole process. */
static bool failed(const char* what) {
    fprintf(stderr, "streams: %s: %s\n", what, qelta_getlasterror());
    return false;
}

static bool receive(TavroClient* hub, Stream* streams, int count, int seconds) {
    ChannelSelection selection;
    memset(&selection, 0, sizeof selection);
    selection.entries_count = (uint16_t)count;
    for (int i = 0; i < count; ++i) {
        streams[i].words = words_of_kind(streams[i].kind);
        selection.entries[i].f1 = (uint8_t)(streams[i].kind * 4 + streams[i].index);
        selection.entries[i].f2 = true;
        if (!qelta_set_sample_callback(hub, streams[i].kind, streams[i].index, on_samples,
                                       &streams[i]))
            return failed("register sample callback");
    }
    if (!qelta_select_channels(hub, &selection)) return failed("select channels");
    if (!qelta_start_stop_stream(hub, 1)) return failed("start streaming");
    for (int i = 0; i < seconds * 10; ++i) {
        if (!qelta_poll(hub, 100)) {
            failed("poll");
            qelta_start_stop_stream(hub, 0); /* best effort; the poll's failure is reported */
            return false;
        }
    }
    if (!qelta_start_stop_stream(hub, 0)) return failed("stop streaming");
    return true;
}

int main(int argc, char** argv) {
    const char* host = argc > 1 ? argv[1] : "127.0.0.1";
    const int seconds = argc > 2 ? atoi(argv[2]) : 2;
    if (seconds < 1 || seconds > 3600) {
        fprintf(stderr, "streams: SECONDS must be 1..3600\n");
        return 2;
    }
    Stream streams[] = {{0, 0, 0, 0, {0}, {0}}, {1, 0, 0, 0, {0}, {0}}, {4, 2, 0, 0, {0}, {0}}};
    const int count = (int)(sizeof streams / sizeof streams[0]);

    TavroClient* hub = qelta_open(host);
    if (hub == NULL) {
        failed("open");
        return 1;
    }
    const bool ok = receive(hub, streams, count, seconds);
    qelta_close(hub);
    if (!ok) return 1;

    for (int i = 0; i < count; ++i) {
        printf("stream %d:%d: %lu samples of %u channel%s", streams[i].kind, streams[i].index,
               streams[i].samples, streams[i].words, streams[i].words == 1 ? "" : "s");
        for (unsigned w = 0; streams[i].samples != 0 && w < streams[i].words; ++w)
            printf("%s %.1f..%.1f", w == 0 ? ";" : ",", streams[i].low[w], streams[i].high[w]);
        printf("\n");
    }
    return 0;
}
