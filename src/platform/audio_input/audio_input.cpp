#include "platform/audio_input/audio_input.h"

#include <mutex>

#include "platform/audio_input/pulse_audio_input.h"

namespace voxtrel::platform {

namespace {
std::mutex g_mutex;
std::shared_ptr<AudioInput> g_current;
// Replaced implementations stay alive: a caller may still hold the reference it was given.
std::vector<std::shared_ptr<AudioInput>> g_retired;
}  // namespace

AudioInput& audio_input() {
    std::lock_guard<std::mutex> l(g_mutex);
    if (!g_current) g_current = make_pulse_audio_input();
    return *g_current;
}

void set_audio_input(std::shared_ptr<AudioInput> replacement) {
    std::lock_guard<std::mutex> l(g_mutex);
    if (g_current) g_retired.push_back(g_current);
    g_current = std::move(replacement);
}

const char* sample_format_name(SampleFormat format) {
    switch (format) {
        case SampleFormat::f32: return "F32";
        case SampleFormat::i16: return "I16";
        case SampleFormat::u16: return "U16";
        case SampleFormat::i32: return "I32";
        case SampleFormat::other: break;
    }
    return "other";
}

}  // namespace voxtrel::platform
