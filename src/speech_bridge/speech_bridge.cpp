/*
 * C entry points for system speech recognition in sessions. start_session makes a recognizer for
 * the locale, an audio request with partial results and a recognition task, and stores them in a
 * table under a fresh id; push_pcm appends 16-bit audio to that request; end_session ends the
 * audio, waits for a final result or an error, cancels the task, removes the session and returns
 * the transcript as a malloc'd string for vx_apple_speech_free_string. The task's callback writes
 * into an Outcome shared with the session. Failures are written into caller buffers through
 * vx_copy_error.
 */
#include "speech_bridge/speech_bridge.h"

#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <map>
#include <memory>
#include <mutex>
#include <optional>

#include "platform/recognizer/recognizer.h"
#include "speech_bridge/bridge_testing.h"
#include "support/log.h"
#include "support/unicode.h"

namespace {

using voxtrel::platform::speech_recognition;

constexpr const char* kBundleMessage =
    "System speech (PocketSphinx) needs its US English model. Install the Debian package pocketsphinx-en-us "
    "(sudo apt install pocketsphinx-en-us).";
constexpr const char* kLanguageMessage = "System speech (PocketSphinx) does not have this language installed.";
constexpr const char* kTaskMessage = "System speech (PocketSphinx) could not start a recognition.";
constexpr const char* kNotFoundMessage = "System speech (PocketSphinx) session not found.";
constexpr const char* kBufferMessage = "Could not create the System speech (PocketSphinx) audio buffer.";
constexpr const char* kRecognitionFailed = "System speech (PocketSphinx) recognition failed.";
constexpr const char* kFallbackMessage = "System speech (PocketSphinx) failed";
constexpr auto kPermissionWait = std::chrono::seconds(60);

// Milliseconds, atomic so a test can change it while another thread ends a session; each end reads
// it once.
std::atomic<long long> g_end_wait_ms{45'000};

// What the recogniser's result handler writes and the session's end reads.
struct Outcome {
    std::mutex mutex;
    std::condition_variable signalled;
    bool done = false;
    std::string transcript;
    std::optional<std::string> error;

    void on_event(const voxtrel::platform::RecognitionEvent& event) {
        std::lock_guard<std::mutex> l(mutex);
        if (event.result) transcript = event.result->best_transcription;
        if (event.error) {
            // An empty error text is replaced by the generic recognition message.
            error = event.error->empty() ? std::string(kRecognitionFailed) : *event.error;
            done = true;
        } else if (event.result && event.result->is_final) {
            done = true;
        }
        // Partial results only update the transcript; waiters wake once something ends the
        // recognition.
        if (done) signalled.notify_all();
    }
};

// outcome is shared with the task's callback, so writes after the session leaves the table still
// land in live memory.
struct Session {
    std::unique_ptr<voxtrel::platform::SpeechRecognizer> recognizer;
    std::shared_ptr<voxtrel::platform::AudioBufferRequest> request;
    std::unique_ptr<voxtrel::platform::RecognitionTask> task;
    std::shared_ptr<Outcome> outcome;
};

// Ids start at 1 and only rise, so 0 stays free to mean failure in start_session; sessions are
// shared so a call that found one keeps it after another call removes it.
struct SessionTable {
    std::mutex mutex;
    std::map<uint64_t, std::shared_ptr<Session>> sessions;
    uint64_t next_id = 1;
};

SessionTable& table() {
    static SessionTable instance;
    return instance;
}

// Copies the shared_ptr under the lock; an unknown id gives null.
std::shared_ptr<Session> find_session(uint64_t id) {
    auto& t = table();
    std::lock_guard<std::mutex> l(t.mutex);
    auto it = t.sessions.find(id);
    return it == t.sessions.end() ? nullptr : it->second;
}

void remove_session(uint64_t id) {
    auto& t = table();
    std::lock_guard<std::mutex> l(t.mutex);
    t.sessions.erase(id);
}

// malloc pairs with the free in vx_apple_speech_free_string; the terminating NUL is copied too,
// and null comes back when allocation fails.
char* copy_c_string(const std::string& text) {
    char* out = static_cast<char*>(std::malloc(text.size() + 1));
    if (!out) return nullptr;
    std::memcpy(out, text.c_str(), text.size() + 1);
    return out;
}

std::string exception_message(const char* reason) { return std::string("Exception: ") + (reason ? reason : ""); }

}  // namespace

// Null or empty gives "en-US"; only en, pt, yue and zh are mapped to region forms; anything else,
// such as "de-DE", passes unchanged.
std::string vx_locale_from_c(const char* locale) {
    if (!locale || !*locale) return "en-US";
    std::string id(locale);
    if (id == "en") return "en-US";
    if (id == "pt") return "pt-BR";
    if (id == "yue") return "zh-HK";
    if (id == "zh") return "zh-CN";
    return id;
}

extern "C" {

bool vx_can_request_speech_tcc(void) { return speech_recognition().can_request_authorization(); }

// Needs on-device recognition, not just availability.
bool vx_apple_speech_is_available(const char* locale) {
    if (!vx_can_request_speech_tcc()) return false;
    auto recognizer = speech_recognition().recognizer(vx_locale_from_c(locale));
    return recognizer && recognizer->is_available() && recognizer->supports_on_device_recognition();
}

void vx_apple_speech_prepare(const char* locale) {
    if (!vx_can_request_speech_tcc()) return;
    if (auto recognizer = speech_recognition().recognizer(vx_locale_from_c(locale));
        recognizer && recognizer->is_available())
        recognizer->prepare();
}

// -1 when authorization cannot be requested here, otherwise the platform's status code.
int32_t vx_apple_speech_authorization_status(void) {
    if (!vx_can_request_speech_tcc()) return -1;
    return speech_recognition().authorization_status();
}

// A settled answer (authorized, denied, restricted) returns at once; any other status asks and
// waits up to 60 seconds.
bool vx_apple_speech_request_permission(void) {
    if (!vx_can_request_speech_tcc()) {
        voxtrel::support::log_line(
            "Voxtrel: Speech recognition permission requested outside Voxtrel.app. Skipping to prevent macOS TCC "
            "crash.");
        return false;
    }
    int32_t status = speech_recognition().authorization_status();
    if (status == voxtrel::platform::kSpeechAuthorized) return true;
    if (status == voxtrel::platform::kSpeechDenied || status == voxtrel::platform::kSpeechRestricted) return false;

    // The answer may come after we stopped waiting: the state outlives this call.
    struct Answer {
        std::mutex mutex;
        std::condition_variable signalled;
        std::optional<int32_t> status;
    };
    auto answer = std::make_shared<Answer>();
    speech_recognition().request_authorization([answer](int32_t s) {
        std::lock_guard<std::mutex> l(answer->mutex);
        answer->status = s;
        answer->signalled.notify_all();
    });
    std::unique_lock<std::mutex> l(answer->mutex);
    // The predicate covers spurious wakeups and an answer that arrives before the wait starts;
    // after a timeout status is empty and the comparison gives false.
    answer->signalled.wait_for(l, kPermissionWait, [&] { return answer->status.has_value(); });
    return answer->status == voxtrel::platform::kSpeechAuthorized;
}

// Returns 0 with the reason in error_buffer on any failure. Null and empty contextual strings are
// skipped, and the request keeps its default list if none remain; any setup exception becomes
// "Exception: <what>".
uint64_t vx_apple_speech_start_session(const char* locale, const char* const* contextual_strings,
                                       size_t contextual_count, char* error_buffer, size_t error_size) {
    if (!vx_can_request_speech_tcc()) {
        vx_copy_error(error_buffer, error_size, kBundleMessage);
        return 0;
    }
    if (!vx_apple_speech_is_available(locale)) {
        vx_copy_error(error_buffer, error_size, kLanguageMessage);
        return 0;
    }
    std::optional<std::string> setup_error;
    auto session = std::make_shared<Session>();
    try {
        session->recognizer = speech_recognition().recognizer(vx_locale_from_c(locale));
        session->request = std::make_shared<voxtrel::platform::AudioBufferRequest>();
        session->request->report_partial_results = true;
        if (contextual_strings && contextual_count > 0) {
            std::vector<std::string> phrases;
            for (size_t i = 0; i < contextual_count; ++i)
                if (contextual_strings[i] && *contextual_strings[i]) phrases.emplace_back(contextual_strings[i]);
            if (!phrases.empty()) session->request->contextual_strings = std::move(phrases);
        }
        session->outcome = std::make_shared<Outcome>();
        // A null recognizer leaves task empty, which is reported with kTaskMessage below.
        if (session->recognizer) {
            auto outcome = session->outcome;
            auto task = session->recognizer->start_task(
                session->request, [outcome](const voxtrel::platform::RecognitionEvent& e) { outcome->on_event(e); });
            if (task) {
                session->task = std::move(task.value());
            } else {
                setup_error = task.error();
            }
        }
    } catch (const std::exception& e) {
        setup_error = exception_message(e.what());
    }
    if (setup_error) {
        vx_copy_error(error_buffer, error_size, setup_error->c_str());
        return 0;
    }
    if (!session->task) {
        vx_copy_error(error_buffer, error_size, kTaskMessage);
        return 0;
    }
    // The id is handed out and stored under one lock, so two starts never share an id.
    auto& t = table();
    std::lock_guard<std::mutex> l(t.mutex);
    uint64_t id = t.next_id++;
    t.sessions.emplace(id, std::move(session));
    return id;
}

// Null samples or a zero count is a successful no-op. A zero rate or a count past uint32_t is
// refused; any refusal cancels the task and removes the session, so later calls with this id
// report not found.
bool vx_apple_speech_push_pcm(uint64_t session_id, const int16_t* samples, size_t count, uint32_t sample_rate,
                              char* error_buffer, size_t error_size) {
    auto session = find_session(session_id);
    if (!session) {
        vx_copy_error(error_buffer, error_size, kNotFoundMessage);
        return false;
    }
    if (!samples || count == 0) return true;
    std::optional<std::string> failure;
    try {
        if (sample_rate == 0 || count > std::numeric_limits<uint32_t>::max()) {
            failure = kBufferMessage;
        } else if (auto appended = session->request->append({samples, count}, sample_rate); !appended) {
            failure = kBufferMessage;
        }
    } catch (const std::exception& e) {
        failure = exception_message(e.what());
    }
    if (!failure) return true;
    // Nobody ends a session whose audio was refused, and ending would wait for a result that
    // cannot come: cancel it and drop it now.
    session->task->cancel();
    remove_session(session_id);
    vx_copy_error(error_buffer, error_size, failure->c_str());
    return false;
}

// Returns a malloc'd string even for an unknown id (empty then). An end_audio exception is
// reported but the wait still runs; a timed-out wait is not an error, and whatever transcript the
// latest result left is returned.
char* vx_apple_speech_end_session(uint64_t session_id, char* error_buffer, size_t error_size) {
    auto session = find_session(session_id);
    if (!session) {
        vx_copy_error(error_buffer, error_size, kNotFoundMessage);
        return copy_c_string("");
    }
    try {
        session->request->end_audio();
    } catch (const std::exception& e) {
        vx_copy_error(error_buffer, error_size, exception_message(e.what()).c_str());
    }
    Outcome& outcome = *session->outcome;
    std::string transcript;
    std::optional<std::string> error;
    {
        std::unique_lock<std::mutex> l(outcome.mutex);
        outcome.signalled.wait_for(l, std::chrono::milliseconds(g_end_wait_ms.load()), [&] { return outcome.done; });
    }
    // Cancelling after the wait stops a recognizer that never finalised; the outcome is read
    // afterwards so results delivered up to the cancel are included.
    session->task->cancel();
    {
        std::lock_guard<std::mutex> l(outcome.mutex);
        transcript = outcome.transcript;
        error = outcome.error;
    }
    // An error reaches the caller only when no text came; text followed by an error is returned
    // with no error written here.
    if (error && transcript.empty()) vx_copy_error(error_buffer, error_size, error->c_str());
    remove_session(session_id);
    return copy_c_string(transcript);
}

void vx_apple_speech_free_string(char* text) { std::free(text); }

// A null buffer or zero size is ignored; a null or non-UTF-8 message is replaced by the fallback.
// snprintf cuts the text to size - 1 bytes and always ends it with NUL.
void vx_copy_error(char* buffer, size_t size, const char* message) {
    if (!buffer || size == 0) return;
    if (!message || !voxtrel::support::is_valid_utf8(message)) message = kFallbackMessage;
    std::snprintf(buffer, size, "%s", message);
}

}  // extern "C"

namespace voxtrel::speech_bridge {

// Ends that have already read the wait keep the old value.
void set_end_wait_for_testing(std::chrono::milliseconds wait) { g_end_wait_ms.store(wait.count()); }

size_t session_count_for_testing() {
    auto& t = table();
    std::lock_guard<std::mutex> l(t.mutex);
    return t.sessions.size();
}

}  // namespace voxtrel::speech_bridge
