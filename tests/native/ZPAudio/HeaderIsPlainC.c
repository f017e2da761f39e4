/* The public header must compile as plain C, warnings as errors. */
#include "zephandor_audio.h"

#include <stddef.h>

static void on_update(const uint8_t* data, int64_t length, void* user_data) {
    (void)data;
    (void)length;
    (void)user_data;
}

static void on_line(const char* message, void* user_data) {
    (void)message;
    (void)user_data;
}

/* Checks the declared types without calling (or linking) the functions. */
int zp_audio_header_is_plain_c(void) {
    zephandor_audio_update_callback update = on_update;
    zephandor_audio_log_callback line = on_line;
    size_t sizes = sizeof(&macos_send_audio_request) + sizeof(&macos_observe_audio_responses) +
                   sizeof(&macos_audio_get_configuration_json) + sizeof(&macos_audio_observe_logs);
    return update != NULL && line != NULL && sizes > 0;
}
