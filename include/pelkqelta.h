/**
 * @file pelkqelta.h
 * pelkqelta.h - client library for the networked sensor hub.
 *
 * An application opens one handle per hub with qelta_open(), issues commands through it and
 * receives sample streams through callbacks that run inside qelta_poll() and inside the wait of
 * every get or set call. All calls run on the caller's thread; the library starts no threads.
 *
 * Conventions
 * - Every call that can fail returns false (or NULL for qelta_open) and leaves a text in the
 *   error text that qelta_getlasterror() returns. Successful calls leave it as it is. Each thread
 *   has its own error text, as it has its own errno: it holds the latest failure of a call made on
 *   that thread, and a failure on another thread never changes or tears it. A thread that wants to
 *   report a failure on another thread copies the text there, right after the failing call.
 * - A handle is used by one thread at a time. Different handles may be used on different threads.
 * - Handles and structure pointers are not checked for NULL (except by qelta_close).
 * - Waiting for a response is bounded: a hub that does not answer within QELTA_RESPONSE_TIMEOUT_MS
 *   makes the call fail with a text that names the request; the handle stays usable. Opening a
 *   connection and the send of each request, as a whole, are bounded by the same time
 *   ("connect: Connection timed out"; a send that times out prints "Error: send: Resource
 *   temporarily unavailable" and fails with "(unspecific)", as every failed send does).
 * - A send that fails after part of its request went out leaves the hub reading whatever comes
 *   next as the rest of that request. The handle then sends nothing more: every later get, set,
 *   heartbeat or poll fails at once with the text "unusable: a failed send cut a request short,
 *   so the hub can no longer read this connection; close the handle and open a new one".
 * - A wait that fails for any other reason than a timeout (a signal interrupting it, a receive
 *   failure, a closed connection) stops waiting for the call's own response too: the next call
 *   does not wait for it, and if it still comes it is dropped as unexpected.
 * - Responses are matched to requests by command code alone: after a timeout, a response that
 *   arrives late can answer the next call of the same command.
 * - Inside a sample callback, for the same handle:
 *   - a call that receives (any get or set call, qelta_poll) fails at once, sending nothing and
 *     changing nothing, with the text "busy: called from a sample callback while the handle is
 *     receiving";
 *   - qelta_close() is deferred: no further callback runs, the call that ran the callback
 *     returns false with the text "closed: the handle was closed from a sample callback during
 *     this call", and frees the handle as it returns;
 *   - registering and clearing callbacks and qelta_send_heartbeat() work as anywhere else.
 * - Diagnostic lines ("Unexpected XX", "Ignored unexpected response XX", "Error: <text>") go to
 *   standard output, at most 100 per handle in each second (the second starts at its first
 *   line). Lines beyond, and lines that standard output cannot take at once (a full pipe that
 *   nobody reads), are counted instead and reported by one line, "... N more lines like <the
 *   first of them> not shown", when the next line comes after the second has ended or when the
 *   call returns, whichever is first (summaries of returning calls, too, at most 100 a second;
 *   past that the count waits for the second's end). A flooding hub therefore costs a bounded
 *   output, and no call waits for standard output.
 *
 * Message structures have a fixed layout (x86-64 System V ABI, natural alignment) that matches
 * their Protocol Buffers encoding. Members are named after the field tag they carry (f1 carries
 * field 1). Element types: 4-byte "fixed32" members are float; other numbers are unsigned
 * integers of the stated width, except SensorControl.choice.f2, which is int32_t.
 */
#ifndef PELKQELTA_H
#define PELKQELTA_H

#include <stdbool.h>
#include <stdint.h>

/** Marks the exported functions; the library's own build makes them visible from the shared
 *  object, which hides every other symbol. */
#if defined(PELKQELTA_BUILDING)
#define QELTA_API __attribute__((visibility("default")))
#else
#define QELTA_API
#endif

#ifdef __cplusplus
extern "C" {
#endif

/** Upper bound, in milliseconds, of every wait for a response, of opening a connection and of
 *  the send of each request. */
#define QELTA_RESPONSE_TIMEOUT_MS 3000

/** Opaque client handle; one per connection to a hub. */
typedef struct TavroClient TavroClient;

/** The hub's device-information record: 92 bytes passed through unchanged. */
typedef struct DeviceInfo {
    uint8_t bytes[92]; /**< The record, byte for byte as the hub sent it. */
} DeviceInfo;

/* ---- Settings messages ---------------------------------------------------------------- */

/** Configuration (48 bytes). f6 is a NUL-terminated text of at most 31 characters. */
typedef struct Config {
    uint8_t f1;  /**< Field 1 (uint32, 0..255). */
    bool f2;     /**< Field 2 (bool). */
    float f3;    /**< Field 3 (float). */
    float f4;    /**< Field 4 (float). */
    float f5;    /**< Field 5 (float). */
    char f6[32]; /**< Field 6 (string): NUL-terminated, at most 31 characters. */
} Config;

/** One DSP parameter entry (16 bytes). */
typedef struct DspEntry {
    uint8_t f1;  /**< Field 1 (uint32, 0..255). */
    float f2;    /**< Field 2 (float). */
    float f3;    /**< Field 3 (float). */
    uint32_t f4; /**< Field 4 (uint32). */
} DspEntry;

/** DSP parameters (68 bytes): entries_count (0..4) leading entries are in use. */
typedef struct DspParameters {
    uint16_t entries_count; /**< Number of leading entries in use, 0..4. */
    DspEntry entries[4];    /**< Field 1; the first entries_count are in use. */
} DspParameters;

/** One filter block (24 bytes). */
typedef struct FilterBlock {
    uint8_t f1;  /**< Field 1 (uint32, 0..255). */
    uint8_t f2;  /**< Field 2 (uint32, 0..255). */
    float f3;    /**< Field 3 (float). */
    float f4;    /**< Field 4 (float). */
    float f5;    /**< Field 5 (float). */
    uint32_t f6; /**< Field 6 (uint32). */
    uint32_t f7; /**< Field 7 (uint32). */
} FilterBlock;

/** Filter-block settings (292 bytes): entries_count (0..12) leading entries are in use. */
typedef struct FilterblockSettings {
    uint16_t entries_count;  /**< Number of leading entries in use, 0..12. */
    FilterBlock entries[12]; /**< Field 1; the first entries_count are in use. */
} FilterblockSettings;

/** One channel-selection entry (8 bytes). */
typedef struct ChannelEntry {
    uint8_t f1;  /**< Field 1 (uint32, 0..255). */
    bool f2;     /**< Field 2 (bool). */
    uint32_t f3; /**< Field 3 (uint32). */
} ChannelEntry;

/** Channel selection (36 bytes): entries_count (0..4) leading entries are in use. */
typedef struct ChannelSelection {
    uint16_t entries_count;  /**< Number of leading entries in use, 0..4. */
    ChannelEntry entries[4]; /**< Field 1; the first entries_count are in use. */
} ChannelSelection;

/** Member f4 of SensorControl (16 bytes). */
typedef struct SensorControlF4 {
    uint32_t f1; /**< Field 1 (uint32). */
    uint8_t f2;  /**< Field 2 (uint32, 0..255). */
    uint32_t f3; /**< Field 3 (uint32). */
    uint32_t f4; /**< Field 4 (uint32). */
} SensorControlF4;

/** Member f5 of SensorControl (2 bytes): always both elements. */
typedef struct SensorControlF5 {
    uint8_t f1[2]; /**< Field 1 (uint32, 0..255): always both elements. */
} SensorControlF5;

/** Sensor control (20 bytes). which_choice is the tag of the member of choice in use (2..5), or
 *  0 for none; any other value writes none of them. */
typedef struct SensorControl {
    uint8_t f1;            /**< Field 1 (uint32, 0..255). */
    uint16_t which_choice; /**< Tag of the member of choice in use (2..5), or 0 for none. */
    union {
        int32_t f2;         /**< Field 2 (int32); in use when which_choice is 2. */
        uint8_t f3;         /**< Field 3 (uint32, 0..255); in use when which_choice is 3. */
        SensorControlF4 f4; /**< Field 4 (SensorControlF4); in use when which_choice is 4. */
        SensorControlF5 f5; /**< Field 5 (SensorControlF5); in use when which_choice is 5. */
    } choice;               /**< The member that which_choice names. */
} SensorControl;

/** Loss statistics (12 bytes). */
typedef struct LossStats {
    uint32_t f1; /**< Field 1 (uint32). */
    uint32_t f2; /**< Field 2 (uint32). */
    uint32_t f3; /**< Field 3 (uint32). */
} LossStats;

/* ---- Sensor information --------------------------------------------------------------- */

/** Member f3 of SensorEntry (12 bytes). */
typedef struct SensorEntryF3 {
    uint32_t f1; /**< Field 1 (uint32). */
    uint16_t f2; /**< Field 2 (uint32, 0..65535). */
    uint32_t f3; /**< Field 3 (uint32). */
} SensorEntryF3;

/** Type of members f3 and f4 of SensorEntryF4F1 (4 bytes). */
typedef struct SensorEntryF4F1F3 {
    uint16_t f1; /**< Field 1 (uint32, 0..65535). */
    uint8_t f2;  /**< Field 2 (uint32, 0..255). */
    uint8_t f3;  /**< Field 3 (uint32, 0..255). */
} SensorEntryF4F1F3;

/** Type of members f8 and f9 of SensorEntryF4F1 (12 bytes); its fields carry tags 8 and 10. */
typedef struct SensorEntryF4F1F8 {
    uint16_t f8[3];  /**< Field 8 (uint32, 0..65535): always all three elements. */
    uint16_t f10[3]; /**< Field 10 (uint32, 0..65535): always all three elements. */
} SensorEntryF4F1F8;

/** Member choice.f1 of SensorEntryF4 (100 bytes). f1 and f2 hold at most 20 characters. */
typedef struct SensorEntryF4F1 {
    char f1[21];          /**< Field 1 (string): NUL-terminated, at most 20 characters. */
    char f2[21];          /**< Field 2 (string): NUL-terminated, at most 20 characters. */
    bool has_f3;          /**< Whether sub-message f3 is present. */
    SensorEntryF4F1F3 f3; /**< Field 3 (SensorEntryF4F1F3); present when has_f3 is true. */
    bool has_f4;          /**< Whether sub-message f4 is present. */
    SensorEntryF4F1F3 f4; /**< Field 4 (SensorEntryF4F1F3); present when has_f4 is true. */
    uint8_t f5[3];        /**< Field 5 (uint32, 0..255): always all three elements. */
    uint32_t f6;          /**< Field 6 (uint32). */
    uint32_t f7;          /**< Field 7 (uint32). */
    bool has_f8;          /**< Whether sub-message f8 is present. */
    SensorEntryF4F1F8 f8; /**< Field 8 (SensorEntryF4F1F8); present when has_f8 is true. */
    bool has_f9;          /**< Whether sub-message f9 is present. */
    SensorEntryF4F1F8 f9; /**< Field 9 (SensorEntryF4F1F8); present when has_f9 is true. */
    bool f10;             /**< Field 10 (bool). */
} SensorEntryF4F1;

/** Member f4 of SensorEntry (104 bytes); which_choice is 1 when choice.f1 is in use, else 0. */
typedef struct SensorEntryF4 {
    uint16_t which_choice; /**< Tag of the member of choice in use (1), or 0 for none. */
    union {
        SensorEntryF4F1 f1; /**< Field 1 (SensorEntryF4F1); in use when which_choice is 1. */
    } choice;               /**< The member that which_choice names. */
} SensorEntryF4;

/** Member choice.f4 of SensorEntryF5 (2 bytes). */
typedef struct SensorEntryF5F4 {
    uint8_t f1[2]; /**< Field 1 (uint32, 0..255): always both elements. */
} SensorEntryF5F4;

/** Member choice.f5 of SensorEntryF5 (16 bytes). */
typedef struct SensorEntryF5F5 {
    uint32_t f1; /**< Field 1 (uint32). */
    uint32_t f2; /**< Field 2 (uint32). */
    uint32_t f3; /**< Field 3 (uint32). */
    uint8_t f4;  /**< Field 4 (uint32, 0..255). */
    uint8_t f5;  /**< Field 5 (uint32, 0..255). */
} SensorEntryF5F5;

/** Member f5 of SensorEntry (32 bytes); which_choice is 4, 5 or 0. */
typedef struct SensorEntryF5 {
    uint32_t f1;           /**< Field 1 (uint32). */
    uint32_t f2;           /**< Field 2 (uint32). */
    uint32_t f3;           /**< Field 3 (uint32). */
    uint16_t which_choice; /**< Tag of the member of choice in use (4 or 5), or 0 for none. */
    union {
        SensorEntryF5F4 f4; /**< Field 4 (SensorEntryF5F4); in use when which_choice is 4. */
        SensorEntryF5F5 f5; /**< Field 5 (SensorEntryF5F5); in use when which_choice is 5. */
    } choice;               /**< The member that which_choice names. */
} SensorEntryF5;

/** One sensor entry (168 bytes); has_fN tells whether sub-message fN is present. */
typedef struct SensorEntry {
    uint32_t f1;      /**< Field 1 (uint32). */
    uint32_t f2;      /**< Field 2 (uint32). */
    bool has_f3;      /**< Whether sub-message f3 is present. */
    SensorEntryF3 f3; /**< Field 3 (SensorEntryF3); present when has_f3 is true. */
    bool has_f4;      /**< Whether sub-message f4 is present. */
    SensorEntryF4 f4; /**< Field 4 (SensorEntryF4); present when has_f4 is true. */
    bool has_f5;      /**< Whether sub-message f5 is present. */
    SensorEntryF5 f5; /**< Field 5 (SensorEntryF5); present when has_f5 is true. */
} SensorEntry;

/** Sensor information (676 bytes): entries_count (0..4) leading entries are in use. */
typedef struct SensorInfo {
    uint16_t entries_count; /**< Number of leading entries in use, 0..4. */
    SensorEntry entries[4]; /**< Field 1; the first entries_count are in use. */
} SensorInfo;

/* ---- Sample streams ------------------------------------------------------------------- */

/**
 * Receives one RTP packet's samples: `count` whole samples of the stream's size (kind 1: 4
 * bytes, kind 4: 16 bytes, other kinds: 8 bytes) starting at `samples`, in the hub's byte order
 * and with no alignment. The pointer is valid only until the callback returns.
 *
 * `samples` points into the received packet itself: the 12 bytes before it are the packet's
 * RTP header, as the hub sent it, and may be read while the callback runs. Bytes 2-3 of the
 * header (samples[-10], samples[-9]) are the sequence number and bytes 4-7 (samples[-8] to
 * samples[-5]) the timestamp of the first sample, in samples, both big-endian; bytes 8-11 are
 * the SSRC (kind * 4 + index + 1). This holds for every packet, one without samples included.
 */
typedef void (*qelta_sample_callback)(void* user_data, const uint8_t* samples, uint32_t count);

/* ---- Library ---------------------------------------------------------------------------- */

/** Returns the interface version, 1. */
QELTA_API int qelta_getversion(void);

/** Returns the text of the last failure of a call made on the calling thread, on any handle (""
 *  before the thread's first). The text belongs to the library and stays valid until the next
 *  failing call on the same thread, or until that thread ends. */
QELTA_API const char* qelta_getlasterror(void);

/** Connects to port 3000 of `host` (a name or dotted IPv4 address; NULL means the local machine)
 *  and returns a new handle, or NULL with the resolver's or the socket's error text. A connection
 *  not established within QELTA_RESPONSE_TIMEOUT_MS fails with "connect: Connection timed out". */
QELTA_API TavroClient* qelta_open(const char* host);

/** Closes the connection and frees the handle. Pending requests are dropped; NULL is ignored.
 *  Called from a sample callback of the same handle, the close takes effect when the call that
 *  runs the callback returns (see Conventions). */
QELTA_API void qelta_close(TavroClient* handle);

/* ---- Commands --------------------------------------------------------------------------- */

/** Reads the hub's 92-byte device-information record into *out. False if the call failed or the
 *  record had the wrong length; *out is then unchanged. */
QELTA_API bool qelta_get_device_info(TavroClient* handle, DeviceInfo* out);

/** Reads the sensor information into *out; *out is unchanged unless the call succeeds. */
QELTA_API bool qelta_get_sensor_info(TavroClient* handle, SensorInfo* out);

/** Reads the configuration into *out; *out is unchanged unless the call succeeds. */
QELTA_API bool qelta_get_config(TavroClient* handle, Config* out);

/** Writes the configuration. True when the hub acknowledged it; a structure that cannot be
 *  encoded (f6 without a terminator) fails before anything is sent. */
QELTA_API bool qelta_set_config(TavroClient* handle, const Config* config);

/** Reads the DSP parameters into *out; *out is unchanged unless the call succeeds. */
QELTA_API bool qelta_get_dsp_parameters(TavroClient* handle, DspParameters* out);

/** Writes the DSP parameters. True when acknowledged; entries_count above 4 fails unsent. */
QELTA_API bool qelta_set_dsp_parameters(TavroClient* handle, const DspParameters* parameters);

/** Reads the filter-block settings into *out; *out is unchanged unless the call succeeds. */
QELTA_API bool qelta_get_filterblock_settings(TavroClient* handle, FilterblockSettings* out);

/** Writes the filter-block settings. True when acknowledged; entries_count above 12, or an
 *  encoding longer than 324 bytes, fails before anything is sent. */
QELTA_API bool qelta_set_filterblock_settings(TavroClient* handle,
                                              const FilterblockSettings* settings);

/** Sends a sensor-control message. True when acknowledged; one whose encoding exceeds 14 bytes
 *  fails before anything is sent. */
QELTA_API bool qelta_sensor_control(TavroClient* handle, const SensorControl* control);

/** Asks the hub to jump to its bootloader. True when the hub acknowledged it. */
QELTA_API bool qelta_jump_to_bootloader(TavroClient* handle);

/** Sends a heartbeat without waiting; its response is taken in by the next call that reads the
 *  connection. False only when the request could not be sent. */
QELTA_API bool qelta_send_heartbeat(TavroClient* handle);

/** Writes the channel selection. True when acknowledged; entries_count above 4 fails unsent. */
QELTA_API bool qelta_select_channels(TavroClient* handle, const ChannelSelection* selection);

/** Asks the hub to start (non-zero) or stop (zero) streaming; the flag's low byte is sent as it
 *  is. True when the hub acknowledged it. */
QELTA_API bool qelta_start_stop_stream(TavroClient* handle, uint8_t start);

/** Reads the loss statistics into *out; *out is unchanged unless the call succeeds. */
QELTA_API bool qelta_get_loss_stats(TavroClient* handle, LossStats* out);

/** Reads the connection for `timeout` milliseconds, dispatching every frame that arrives (sample
 *  callbacks run here). Returns true when the time is up; false if the hub closed the connection
 *  or sent a frame that could not be handled (the frames received with it are still dispatched).
 *  A negative timeout makes exactly one pass: a readiness test that does not wait and at most one
 *  receive. */
QELTA_API bool qelta_poll(TavroClient* handle, int timeout);

/* ---- Sample callbacks --------------------------------------------------------------------- */

/** Registers `callback` for stream (kind 0..6, index 0..3), replacing any earlier one, whose
 *  tracking then starts afresh. Refuses (false, with a text naming the value) a kind or index out
 *  of range and a NULL callback, and then changes nothing. Sends nothing to the hub. */
QELTA_API bool qelta_set_sample_callback(TavroClient* handle, int kind, int index,
                                         qelta_sample_callback callback, void* user_data);

/** Removes the callback of stream (kind, index); later packets of it are dropped. Returns true;
 *  a stream without a callback, or out of range, is left as it is. */
QELTA_API bool qelta_clear_sample_callback(TavroClient* handle, int kind, int index);

#ifdef __cplusplus
}
#endif

#endif /* PELKQELTA_H */
