/* libTalvora: the capture library's C interface.
 *
 * Seven functions, callable from any thread. Audio arrives as 16 kHz mono signed 16-bit
 * little-endian PCM through an AudioChunkCallback on the library's own threads; every start
 * reports its outcome exactly once through a StartResultCallback.
 *
 * Buffer ownership:
 *  - bytes passed to an AudioChunkCallback belong to the library and live only for that call;
 *  - buffers returned through out-parameters (tv_get_last_mic_error, tv_capture_screen) are
 *    allocated with malloc by the library and are released by the caller through
 *    tv_free_buffer only;
 *  - the library never frees anything the caller passed in; user-data pointers are passed
 *    through untouched and must stay valid until the matching stop function has returned.
 */
#ifndef TALVORA_CAPTURE_H
#define TALVORA_CAPTURE_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#if defined(__GNUC__)
#define TV_EXPORT __attribute__((visibility("default")))
#else
#define TV_EXPORT
#endif

/* One chunk of audio: `length` bytes (always > 0, always even), valid only during the call.
 * A call with a null `data` and a negative `length` is a notice instead (TV_AUDIO_*). */
typedef void (*AudioChunkCallback)(const uint8_t* data, int32_t length, void* user_data);

/* Notices through the AudioChunkCallback (as its `length`, with a null `data`): the capture can
 * deliver no more audio. It stays registered until its stop function, which is still required. */
enum {
  TV_AUDIO_NO_DEVICE = -1,  /* no device is left to record (system audio: no output device) */
  TV_AUDIO_SERVER_LOST = -2 /* the connection to the sound server broke */
};

/* The outcome of one start call; called exactly once per start, on every path. */
typedef void (*StartResultCallback)(int32_t code, void* user_data);

/* Start result codes. */
enum {
  TV_START_OK = 0,
  TV_START_ALREADY_RUNNING = -1,
  TV_START_NO_INPUT_DEVICE = -2,
  TV_START_FORMAT_ERROR = -3,
  TV_START_PERMISSION_DENIED = -4,
  TV_START_DEVICE_FAILED = -5
};

/* Screen capture status. */
enum {
  TV_CAPTURE_OK = 0,
  TV_CAPTURE_FAILED = 1,
  TV_CAPTURE_REFUSED = 2 /* the desktop or the user refused the screenshot (denied, cancelled) */
};

TV_EXPORT void tv_start_system_audio(AudioChunkCallback on_audio, void* audio_user_data,
                                     StartResultCallback on_result, void* start_user_data);
TV_EXPORT void tv_stop_system_audio(void);

TV_EXPORT void tv_start_mic(AudioChunkCallback on_audio, void* audio_user_data,
                            StartResultCallback on_result, void* start_user_data);
TV_EXPORT void tv_stop_mic(void);

/* On success *out_buffer holds base64 text of a JPEG, exactly *out_length bytes, with no
 * terminating zero. On failure (status 1; 2 when the desktop or the user refused the screenshot)
 * the out-parameters are not written. */
TV_EXPORT int32_t tv_capture_screen(uint8_t** out_buffer, int32_t* out_length);

/* A null pointer is ignored. Only buffers returned by this library may be passed. */
TV_EXPORT void tv_free_buffer(void* buffer);

/* Always writes both out-parameters: a null buffer and length 0 when no microphone start has
 * failed yet; otherwise UTF-8 text of *out_length bytes followed by a zero byte that the length
 * does not count. Reading does not clear the stored text. */
TV_EXPORT void tv_get_last_mic_error(uint8_t** out_buffer, int32_t* out_length);

#ifdef __cplusplus
}
#endif

#endif /* TALVORA_CAPTURE_H */
