/* The native audio layer's whole interface to the application shell: four
 * functions with the platform's plain calling convention. Nothing else of the
 * native layer is visible outside it.
 *
 * Calling order the shell keeps: macos_audio_observe_logs once, then
 * macos_observe_audio_responses, then the other two any number of times. Every
 * function may be called from any thread.
 *
 * Ownership: `user_data` addresses are never read, written or freed here; they
 * come back unchanged as the last argument of every callback. Every buffer or
 * text passed to a callback is valid only during that call. */
#ifndef ZEPHANDOR_AUDIO_H
#define ZEPHANDOR_AUDIO_H

#include <stdint.h>

#if defined(__GNUC__) || defined(__clang__)
#define ZEPHANDOR_AUDIO_EXPORT __attribute__((visibility("default")))
#else
#define ZEPHANDOR_AUDIO_EXPORT
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* One serialized NativeAudioUpdate of `length` bytes (never empty). May be
 * called on several threads at the same moment. */
typedef void (*zephandor_audio_update_callback)(const uint8_t* data, int64_t length,
                                                void* user_data);

/* One formatted log line, NUL-terminated UTF-8. Called one line at a time, in
 * the order logged, never on the thread that logged. */
typedef void (*zephandor_audio_log_callback)(const char* message, void* user_data);

/* Decodes one serialized NativeAudioRequest of `length` bytes at `ptr` and acts
 * on it. The bytes are copied before anything else: the caller may free them
 * as soon as the call returns. Returns without waiting for capture to start or
 * stop. Failures (undecodable bytes, a negative length, a null `ptr` with a
 * non-zero length) are logged and go no further; `ptr` is not read when
 * `length` is 0. */
ZEPHANDOR_AUDIO_EXPORT void macos_send_audio_request(const uint8_t* ptr, int64_t length);

/* Registers the callback that receives every update, replacing an earlier
 * one (a null callback drops the updates). The first call starts observing
 * capture and permissions and delivers the current capture state before it
 * returns. */
ZEPHANDOR_AUDIO_EXPORT void macos_observe_audio_responses(zephandor_audio_update_callback callback,
                                                          void* user_data);

/* The audio configuration as compact JSON text, newly allocated and
 * NUL-terminated; the caller releases it with free(). Null only when memory
 * is exhausted. */
ZEPHANDOR_AUDIO_EXPORT char* macos_audio_get_configuration_json(void);

/* Makes the native logging set-up and forwards every log line to `callback`
 * (a null callback drops the lines). Call it first, before the other
 * functions. A later call only replaces the callback. */
ZEPHANDOR_AUDIO_EXPORT void macos_audio_observe_logs(zephandor_audio_log_callback callback,
                                                     void* user_data);

#ifdef __cplusplus
}
#endif

#endif /* ZEPHANDOR_AUDIO_H */
