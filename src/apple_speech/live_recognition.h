#pragma once
// The live recognition thread of a recording with the system speech recogniser: the capture
// callbacks send chunks of mono 16-bit samples at the device rate through `chunks`; when the
// recording stops the sender closes the channel and the thread finishes its recognition.
#include <cstdint>
#include <future>
#include <memory>
#include <string>
#include <vector>

#include "support/channel.h"
#include "support/result.h"

namespace voxtrel::apple_speech {

using SampleChunk = std::vector<int16_t>;

struct LiveRecognition {
    std::shared_ptr<support::Channel<SampleChunk>> chunks;  // the sending end for the capture
    std::future<support::Result<std::string>> transcript;   // the thread's transcript or error text
};

// Starts the thread. An error when the thread cannot be created.
support::Result<LiveRecognition> start_live_recognition(std::string language, std::vector<std::string> keywords,
                                                        uint32_t sample_rate);

}  // namespace voxtrel::apple_speech
