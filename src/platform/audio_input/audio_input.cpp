/*
 * Keeps the process-wide AudioInput in a LayerSlot given the PulseAudio maker, so audio_input()
 * answers with it until set_audio_input installs a replacement; also names sample formats for
 * logs.
 */
#include "platform/audio_input/audio_input.h"

#include "platform/audio_input/pulse_audio_input.h"
#include "platform/layer_slot.h"

namespace voxtrel::platform {
namespace {
constinit LayerSlot<AudioInput> slot(&make_pulse_audio_input);
}  // namespace

AudioInput& audio_input() { return slot.get(); }
void set_audio_input(std::shared_ptr<AudioInput> replacement) { slot.set(std::move(replacement)); }

const char* sample_format_name(SampleFormat format) {
    switch (format) {
        case SampleFormat::f32:
            return "F32";
        case SampleFormat::i16:
            return "I16";
        case SampleFormat::u16:
            return "U16";
        case SampleFormat::i32:
            return "I32";
        // SampleFormat::other, and any value outside the enumerators, ends at the return of
        // "other" below.
        case SampleFormat::other:
            break;
    }
    return "other";
}

}  // namespace voxtrel::platform
