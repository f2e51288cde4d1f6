#pragma once
// Test hooks of the speech bridge.
#include <chrono>
#include <cstddef>

namespace voxtrel::speech_bridge {

// How long ending a session waits for the recogniser's final result (45 s unless changed).
void set_end_wait_for_testing(std::chrono::milliseconds wait);
// Sessions currently in the table.
size_t session_count_for_testing();

}  // namespace voxtrel::speech_bridge
