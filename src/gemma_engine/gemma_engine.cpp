/*
 * Keeps one LiteRT-LM runtime process resident on a loopback port and sends it recorded audio to
 * transcribe. A load links the model file under the runtime root, starts the process while holding
 * RUNTIME and records it as PENDING, then waits for readiness and a silent warm-up request without
 * the lock, and installs the runtime in RUNTIME only if it is still the newest load. A
 * transcription first waits for any restart in RELOAD, checks that the port still belongs to the
 * runtime alone, and then posts a JSON chat request carrying the audio as base64 WAV. If another
 * program is found on the port, the runtime is restarted on a new port in the background. The
 * shown code reads and changes PENDING and RELOAD only while RUNTIME is held, and the limits have
 * their own mutex.
 */
#include "gemma_engine/gemma_engine.h"

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <mutex>
#include <system_error>

#include "model_manager/catalogue.h"
#include "model_manager/models_folder.h"
#include "platform/child_process/resident_check.h"
#include "platform/clock/clock.h"
#include "support/http_status.h"
#include "support/log.h"
#include "support/loopback_http.h"
#include "support/poison_lock.h"
#include "support/private_files.h"
#include "support/unicode.h"

namespace voxtrel::gemma_engine {
namespace {

namespace fs = std::filesystem;
using support::err;
using support::log_line;

// The resident runtime, or empty when there is none; every caller treats a failed lock_or_error as
// the state being unavailable.
support::PoisonLock<std::optional<GemmaRuntime>> RUNTIME;

// A runtime started and not yet ready and warmed up. The load waits for it without holding
// RUNTIME, so an unload or quitting (on the main thread) never waits for the start: they stop
// the load instead, and a newer load replaces it.
struct PendingLoad {
    // The canonical id from the catalogue entry, which is also what RUNTIME's model_id is compared
    // with.
    std::string model_id;
    // Shared because the restart callback may replace it with a new child during the wait, and
    // because the installed GemmaRuntime keeps the same child.
    std::shared_ptr<platform::ChildProcess> child;
    // Set by stop_pending_load; the readiness wait reads it through ReadinessWait::stopped, and
    // the load checks it again once the wait is over.
    std::atomic<bool> stopped{false};
};
// Holds only the newest load. A load compares PENDING with its own pointer to tell whether a newer
// load or an unload has come since.
std::shared_ptr<PendingLoad> PENDING;  // only with RUNTIME held

// The restart of the resident runtime after a stranger joined its port: meanwhile its model
// counts as loaded and a transcription with it waits for it instead of failing.
platform::CurrentReload RELOAD;  // only with RUNTIME held

// Answered both by a load that was stopped and by one that was replaced by a newer load.
constexpr const char* kLoadStopped = "The Gemma model load was stopped";

// Called with RUNTIME held: ends the runtime of a load still starting; that load then answers
// kLoadStopped.
void stop_pending_load() {
    if (!PENDING) return;
    log_line("gemma_engine: stopping the load of " + PENDING->model_id);
    // The flag is set before the child is stopped, so the waiting load sees that it was stopped
    // rather than that its process exited. The reset then makes its later comparison PENDING ==
    // load fail.
    PENDING->stopped.store(true);
    PENDING->child->stop();
    PENDING.reset();
}

constexpr const char* kStateUnavailable = "Gemma runtime state is unavailable";
constexpr auto kReadyPoll = std::chrono::milliseconds(100);
// The header written by wav_bytes gives 16000 samples per second, so 1600 samples is 0.1 s.
constexpr size_t kWarmUpSamples = 1600;  // 0.1 s of silence

std::mutex limits_mutex;
RuntimeLimits limits;

// Little-endian byte order, as the WAV header fields and the 16-bit samples require.
void put_u16(std::string& out, uint16_t v) {
    out.push_back(static_cast<char>(v & 0xff));
    out.push_back(static_cast<char>(v >> 8));
}
void put_u32(std::string& out, uint32_t v) {
    for (int shift = 0; shift < 32; shift += 8) out.push_back(static_cast<char>((v >> shift) & 0xff));
}

// Standard base64 with '=' padding. For example, 4 input bytes make one full group plus a
// remainder of 1 byte, giving 8 characters that end in "=="; the reserve is (4+2)/3*4 = 8.
std::string base64(std::string_view bytes) {
    static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    out.reserve((bytes.size() + 2) / 3 * 4);
    size_t i = 0;
    for (; i + 3 <= bytes.size(); i += 3) {
        // Three bytes are packed into 24 bits, which are then cut into four 6-bit alphabet
        // indices.
        const uint32_t n = static_cast<uint8_t>(bytes[i]) << 16 | static_cast<uint8_t>(bytes[i + 1]) << 8 |
                           static_cast<uint8_t>(bytes[i + 2]);
        out += {kAlphabet[n >> 18], kAlphabet[(n >> 12) & 63], kAlphabet[(n >> 6) & 63], kAlphabet[n & 63]};
    }
    // A remainder of 1 or 2 bytes is encoded with zeros in place of the missing bytes.
    if (const size_t rest = bytes.size() - i) {
        uint32_t n = static_cast<uint8_t>(bytes[i]) << 16;
        if (rest == 2) n |= static_cast<uint8_t>(bytes[i + 1]) << 8;
        out += kAlphabet[n >> 18];
        out += kAlphabet[(n >> 12) & 63];
        // A remainder of 2 bytes gives three characters and one '='; a remainder of 1 byte gives
        // two characters and "==".
        out += rest == 2 ? kAlphabet[(n >> 6) & 63] : '=';
        out += '=';
    }
    return out;
}

// Text counts as valid when decoding it to scalars and encoding those back reproduces exactly the
// same bytes.
bool is_valid_utf8(std::string_view text) { return support::to_utf8(support::to_u32(text)) == text; }

// Lowers ASCII letters only and leaves every other byte unchanged, which is enough for
// is_refusal's English phrases.
std::string ascii_lower(std::string_view text) {
    std::string out(text);
    for (char& c : out)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return out;
}

std::string taken_port_text(uint16_t port) {
    return "another program listens on localhost:" + std::to_string(port) + ", the port reserved for LiteRT-LM";
}

// Why the runtime's own listener could not be told from a stranger's.
std::string port_check_failure(const platform::PortCheck& check) {
    using Failure = platform::PortCheck::Failure;
    // The unreadable and hidden cases get their own explanation; none and system fall through to
    // the generic text followed by check.error.
    switch (check.failure) {
        case Failure::unreadable:
            return "Could not check the LiteRT-LM port: the LiteRT-LM runtime's open files cannot be read (" +
                   check.error +
                   "); a runtime that is set-user-ID, has file capabilities or is not dumpable keeps them from "
                   "other programs, so nothing is sent to it";
        case Failure::hidden:
            return "Could not check the LiteRT-LM port: /proc hides the LiteRT-LM runtime's process (" + check.error +
                   "; mounted with hidepid), so nothing is sent to it";
        case Failure::none:
        case Failure::system: break;
    }
    return "Could not check the LiteRT-LM port: " + check.error;
}

// What a load answers when its wait for the runtime ended otherwise than ready.
std::string readiness_failure(const platform::ReadinessOutcome& waited) {
    using platform::Readiness;
    // Only a wait that ended otherwise than ready is passed here by load_runtime, so the empty
    // answer for ready is not used there.
    switch (waited.readiness) {
        case Readiness::ready: return "";
        case Readiness::stopped: return kLoadStopped;
        case Readiness::timed_out: return "LiteRT-LM server did not become ready in time";
        case Readiness::exited: return "LiteRT-LM server exited during startup (" + waited.detail + ")";
        case Readiness::stranger:
            // Names the most recent taken port, which is the last entry of waited.taken.
            return "Could not start the resident LiteRT-LM runtime: " + taken_port_text(waited.taken.back()) +
                   " (nothing was sent to it)";
        case Readiness::check_failed: return port_check_failure(waited.check);
        case Readiness::inspect_failed: return "Could not inspect LiteRT-LM process: " + waited.detail;
        case Readiness::restart_failed: return waited.detail;
    }
    return "";
}

// Called with RUNTIME held: reserves a loopback port and starts the runtime on it.
support::Result<std::unique_ptr<platform::ChildProcess>> start_runtime(const fs::path& binary, const fs::path& root,
                                                                      uint16_t& port) {
    // Any outcome other than bind or read failure is treated as a reserved port, and its number is
    // handed back through `port`.
    const platform::PortReservation reserved = platform::child_processes().reserve_port();
    if (reserved.failure == platform::PortReservation::Failure::bind)
        return err("Could not reserve a local LiteRT-LM port: " + reserved.error);
    if (reserved.failure == platform::PortReservation::Failure::read)
        return err("Could not read the local LiteRT-LM port: " + reserved.error);
    port = reserved.port;
    log_line("gemma_engine: starting resident runtime " + binary.string() + " on localhost:" + std::to_string(port));
    platform::ChildSpec spec;
    spec.program = binary;
    spec.arguments = {"serve", "--host", "127.0.0.1", "--port", std::to_string(port)};
    // LITERT_LM_DIR points the runtime at the root folder, under whose models/ folder load_runtime
    // places the model links.
    spec.env = {{"LITERT_LM_DIR", root.string()}};
    auto started = platform::child_processes().start(spec);
    if (!started) return err("Could not start the resident LiteRT-LM runtime: " + started.error());
    return std::move(*started);
}

// Reads the chat-completion content at /choices/0/message/content. A missing path throws a json
// exception and gives "", as does content that is not a string; transcribe reports either case as
// an empty transcript.
std::string transcript_of(const nlohmann::json& answer) {
    try {
        const auto& content = answer.at(nlohmann::json::json_pointer("/choices/0/message/content"));
        if (content.is_string()) return content.get<std::string>();
    } catch (const nlohmann::json::exception&) {}
    return "";
}

// Declared here because they are defined further down in a second anonymous namespace block, yet
// are used before that.
support::Status load_runtime(std::string_view model_id, const platform::BackgroundReload* reload);
support::Result<nlohmann::json> post_audio_within(uint16_t port, const std::string& body,
                                                  std::chrono::milliseconds connect, std::chrono::milliseconds total);

// On a thread of its own: stops the runtime a stranger joined and starts it again on a new port,
// unless an unload or another load came first, now or at any step.
void restart_beside_stranger(const std::shared_ptr<platform::BackgroundReload>& reload,
                             const std::shared_ptr<platform::ChildProcess>& child, const std::string& model_id) {
    std::optional<GemmaRuntime> resident;
    {
        // This step goes ahead only if this reload is still RELOAD's current one and RUNTIME still
        // holds the very child the stranger was seen beside. RUNTIME is then left empty while
        // RELOAD keeps the model counted as loaded.
        auto guard = RUNTIME.lock_or_error(kStateUnavailable);
        if (!guard || !RELOAD.is(reload.get())) return;
        if (!**guard || (**guard)->child != child) return;
        resident = std::move(***guard);
        (*guard)->reset();
    }
    // Without RUNTIME: transcriptions meanwhile find the restart and wait for it.
    stop_runtime(std::move(*resident));
    // The runtime is stopped outside the lock. load_runtime is passed this reload so that it
    // answers kLoadStopped if an unload or a user load has cleared RELOAD meanwhile.
    if (auto reloaded = load_runtime(model_id, reload.get()); !reloaded)
        log_line("gemma_engine: could not start the runtime again: " + reloaded.error());
}

// Called without RUNTIME held from the transcription that found a stranger beside `child`:
// starts its restart in the background once, unless the runtime was replaced meanwhile.
void reload_beside_stranger(const std::shared_ptr<platform::ChildProcess>& child, const std::string& model_id) {
    auto guard = RUNTIME.lock_or_error(kStateUnavailable);
    if (!guard || !**guard || (**guard)->child != child) return;
    // The lambda captures child and model_id by value, so they outlive this call on the restart's
    // own thread.
    RELOAD.start(model_id, "gemma_engine: restart beside a stranger",
                 [child, model_id](const std::shared_ptr<platform::BackgroundReload>& reload) {
                     restart_beside_stranger(reload, child, model_id);
                 });
}

bool contains(std::string_view text, std::string_view part) { return text.find(part) != std::string_view::npos; }

}  // namespace

RuntimeLimits runtime_limits() {
    // Callers get a copy taken under the mutex, so all fields come from one consistent set of
    // limits.
    std::lock_guard<std::mutex> l(limits_mutex);
    return limits;
}

void set_runtime_limits(RuntimeLimits replacement) {
    std::lock_guard<std::mutex> l(limits_mutex);
    limits = replacement;
}

fs::path runtime_root() { return model_manager::model_path(".litert-lm"); }

std::string backend_for(const fs::path& model_file) {
    // VOXTREL_LITERT_BACKEND overrides the choice only when it is exactly "gpu" or "cpu"; any
    // other value is ignored.
    if (const char* forced = std::getenv("VOXTREL_LITERT_BACKEND")) {
        const std::string_view value(forced);
        if (value == "gpu" || value == "cpu") return std::string(value);
    }
    const std::string name = model_file.filename().string();
    // An empty file name or one that is not valid UTF-8 falls back to cpu; otherwise a name
    // containing "12B" selects gpu.
    if (name.empty() || !is_valid_utf8(name)) return "cpu";
    return contains(name, "12B") ? "gpu" : "cpu";
}

support::Status check_wav_length(size_t sample_count) {
    // wav_bytes calls this before it turns the sample count into a uint32 byte size.
    if (sample_count > MAX_WAV_SAMPLES) return err("Gemma audio is too long to encode as WAV");
    return {};
}

support::Result<std::string> wav_bytes(std::span<const int16_t> samples) {
    if (auto fits = check_wav_length(samples.size()); !fits) return err(fits.error());
    // Two bytes per sample; for example 1600 samples give 3200 data bytes.
    const auto data_size = static_cast<uint32_t>(samples.size() * 2);
    std::string out;
    // The canonical PCM WAV header is 44 bytes, so 1600 samples make a file of 3244 bytes.
    out.reserve(44 + data_size);
    out += "RIFF";
    // The RIFF size counts everything after this field: 36 header bytes plus the data, so 3236 in
    // the example.
    put_u32(out, data_size + 36);
    out += "WAVEfmt ";
    // The fmt chunk is 16 bytes: PCM format 1, mono, 16000 Hz, a byte rate of 32000 (16000 × 2), a
    // block align of 2, and 16 bits per sample.
    put_u32(out, 16);
    put_u16(out, 1);
    put_u16(out, 1);
    put_u32(out, 16000);
    put_u32(out, 32000);
    put_u16(out, 2);
    put_u16(out, 16);
    out += "data";
    put_u32(out, data_size);
    // Each signed sample is written in two's complement through the uint16 cast.
    for (int16_t s : samples) put_u16(out, static_cast<uint16_t>(s));
    return out;
}

std::string transcription_prompt(const std::vector<std::string>& vocabulary) {
    std::string prompt(TRANSCRIPTION_PROMPT);
    if (vocabulary.empty()) return prompt;
    prompt += " Use these spellings when they match the audio: ";
    // For example, {"Node.js", "Kubernetes"} appends " Use these spellings when they match the
    // audio: Node.js, Kubernetes." to TRANSCRIPTION_PROMPT.
    for (size_t i = 0; i < vocabulary.size(); ++i) prompt += (i ? ", " : "") + vocabulary[i];
    return prompt + ".";
}

std::string request_body(std::string_view model_id, std::string_view backend, std::string_view wav,
                         std::string_view prompt) {
    // nlohmann::json (not the page's insertion-ordered Json): its objects keep their keys in
    // ascending byte order, which is the order the runtime's request is written in.
    nlohmann::json text_part;
    text_part["text"] = std::string(prompt);
    text_part["type"] = "text";
    nlohmann::json audio_part;
    audio_part["input_audio"]["data"] = base64(wav);
    audio_part["input_audio"]["format"] = "wav";
    audio_part["type"] = "input_audio";
    nlohmann::json message;
    message["content"] = nlohmann::json::array({std::move(text_part), std::move(audio_part)});
    message["role"] = "user";
    nlohmann::json body;
    body["messages"] = nlohmann::json::array({std::move(message)});
    // The runtime takes the backend inside the model name, as in "<id>,cpu".
    body["model"] = std::string(model_id) + "," + std::string(backend);
    body["stream"] = false;
    body["temperature"] = 0;
    // Invalid UTF-8 in a vocabulary term is replaced rather than thrown.
    return body.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

support::Result<nlohmann::json> post_audio(uint16_t port, const std::string& body) {
    const RuntimeLimits current = runtime_limits();
    // Used by the warm-up; transcribe calls post_audio_within directly so it can pass what is left
    // of its own deadline.
    return post_audio_within(port, body, current.connect, current.request);
}

namespace {

support::Result<nlohmann::json> post_audio_within(uint16_t port, const std::string& body,
                                                  std::chrono::milliseconds connect, std::chrono::milliseconds total) {
    // `connect` limits how long the connection may take, and `total` limits the whole exchange.
    auto client = support::loopback_http_client(connect, total);
    if (!client) return err("Could not create LiteRT-LM client: " + client.error());
    auto answer = support::loopback_request(*client, support::json_post(port, "/v1/chat/completions", body));
    using Outcome = support::LoopbackAnswer::Outcome;
    // No answer, an unreadable body, a non-2xx status and unparsable JSON each become their own
    // error. Only a 2xx body that parses as JSON is returned.
    if (answer.outcome == Outcome::no_answer) return err("Resident LiteRT-LM request failed: " + answer.error);
    if (answer.outcome == Outcome::body_failed) return err("Could not read LiteRT-LM response: " + answer.error);
    if (answer.status < 200 || answer.status > 299)
        return err("LiteRT-LM returned HTTP " + support::http_status_text(answer.status) + ": " +
                   std::string(support::trim(answer.body)));
    try {
        return nlohmann::json::parse(answer.body);
    } catch (const nlohmann::json::exception& e) {
        return err(std::string("Invalid LiteRT-LM response: ") + e.what());
    }
}

}  // namespace

bool is_refusal(std::string_view transcript) {
    const std::string lower = ascii_lower(transcript);
    // A refusal is either "sorry" together with one of these phrases, or "audio" together with one
    // of the next list. For example, "Sorry, there is no audio." matches through "no audio", and
    // "The audio is missing" matches through "missing".
    static constexpr std::string_view kWithSorry[] = {
        "haven't provided the audio", "have not provided the audio", "no audio",     "provide the audio",
        "provide the content",        "provide the transcript",      "please upload"};
    static constexpr std::string_view kWithAudio[] = {"not provided", "missing", "cannot access", "can't access"};
    if (contains(lower, "sorry"))
        for (auto phrase : kWithSorry)
            if (contains(lower, phrase)) return true;
    if (contains(lower, "audio"))
        for (auto phrase : kWithAudio)
            if (contains(lower, phrase)) return true;
    return false;
}

// A user load passes no reload, so it clears any restart in progress and takes its place.
support::Status load_model(std::string_view model_id) { return load_runtime(model_id, nullptr); }

namespace {

// `reload`: the restart beside a stranger this load is, which starts nothing once it is no
// longer the current one; nullptr for a load the user asked for, which replaces any restart.
support::Status load_runtime(std::string_view model_id, const platform::BackgroundReload* reload) {
    const model_manager::ModelInfo* entry =
        model_manager::find_speech_model(model_manager::canonical_model_id(model_id));
    // The id is made canonical before lookup, and the entry must belong to the LiteRT-LM engine.
    if (!entry || entry->engine != model_manager::ENGINE_LITERT_LM)
        return err("Unknown Gemma audio model: " + std::string(model_id));
    const std::string id(entry->id);
    const fs::path model_file = model_manager::model_path(entry->filename);
    std::error_code ec;
    if (!fs::is_regular_file(model_file, ec)) return err("Gemma model is not downloaded: " + model_file.string());
    // The runtime binary is checked here, before any folders or links are made, and fetched again
    // under the lock at the start.
    if (auto binary = runtime_binary(); !binary) return err(binary.error());

    std::string folder_name = id;
    // Each '/' becomes "--", and the search resumes at at + 2 to step over the inserted dashes;
    // "org/model" becomes "org--model".
    for (size_t at = folder_name.find('/'); at != std::string::npos; at = folder_name.find('/', at + 2))
        folder_name.replace(at, 1, "--");
    const fs::path link = runtime_root() / "models" / folder_name / "model.litertlm";
    if (!link.has_parent_path()) return err("Invalid LiteRT-LM runtime model path");
    if (auto made = support::make_private_folder(link.parent_path()); !made)
        return err("Could not create LiteRT-LM runtime directory: " + made.error());
    const fs::file_status found = fs::symlink_status(link, ec);
    std::error_code read_ec;
    // The link is kept only if it is a symlink whose target reads back exactly as model_file.
    // Anything else at that path, whether a file or a link elsewhere, is removed and the link is
    // made again.
    const bool link_is_right = fs::is_symlink(found) && fs::read_symlink(link, read_ec) == model_file && !read_ec;
    if (!link_is_right) {
        if (fs::exists(found)) {
            fs::remove(link, ec);
            if (ec) return err("Could not replace LiteRT-LM model link: " + ec.message());
        }
        fs::create_symlink(model_file, link, ec);
        if (ec) return err("Could not link Gemma model into the local runtime: " + ec.message());
    }

    std::shared_ptr<PendingLoad> load;
    uint16_t port = 0;
    // Starts out as an error and is assigned under the lock; the restart callback later uses the
    // binary it holds.
    support::Result<fs::path> binary = err("");
    const fs::path root = runtime_root();
    {
        auto guard = RUNTIME.lock_or_error(kStateUnavailable);
        if (!guard) return err(kStateUnavailable);
        auto& runtime = **guard;
        // A background restart that is no longer RELOAD's current one starts nothing.
        if (reload && !RELOAD.is(reload)) return err(kLoadStopped);
        if (!reload) RELOAD.clear();  // the newer choice wins
        if (runtime) {
            auto exited = runtime->child->exit_status();
            if (!exited) return err("Could not inspect LiteRT-LM process: " + exited.error());
            // A live runtime already serving this model counts as loaded, and nothing is
            // restarted. A runtime that has exited, or one running another model, is stopped
            // first.
            if (!*exited && runtime->model_id == id) return {};
            GemmaRuntime previous = std::move(*runtime);
            runtime.reset();
            stop_runtime(std::move(previous));
        }
        stop_pending_load();  // the newer choice wins

        binary = runtime_binary();
        if (!binary) return err(binary.error());
        if (auto made = support::make_private_folder(root); !made)
            return err("Could not create LiteRT-LM runtime directory: " + made.error());
        // start_runtime writes the reserved port into `port`, which is the port the readiness wait
        // begins on.
        auto started = start_runtime(*binary, root, port);
        if (!started) return err(started.error());
        load = std::make_shared<PendingLoad>();
        load->model_id = id;
        load->child = std::shared_ptr<platform::ChildProcess>(std::move(*started));
        // From here on, an unload or a newer load can stop this load through PENDING.
        PENDING = load;
    }

    // The start and the warm-up run with RUNTIME free; stopping the load stops the child, which
    // ends either at once. One deadline covers a second start as well.
    platform::ReadinessWait how;
    // One deadline from the ready limit covers the whole wait, including any start on another
    // port.
    how.deadline = platform::clock().steady_now() + runtime_limits().ready;
    how.poll = kReadyPoll;
    how.stopped = &load->stopped;
    // Called by the wait when a stranger holds the port. Under RUNTIME it starts nothing,
    // returning an empty optional, if this load was replaced or stopped; otherwise it starts the
    // runtime on a new port and swaps load->child. The callback captures by reference, which is
    // valid because it runs only during wait_until_ready below.
    how.restart = [&](uint16_t taken) -> support::Result<std::optional<platform::Started>> {
        log_line("gemma_engine: " + taken_port_text(taken) + "; stopping the runtime, starting it on another port");
        auto guard = RUNTIME.lock_or_error(kStateUnavailable);
        if (!guard || PENDING != load || load->stopped.load()) return std::optional<platform::Started>();
        uint16_t new_port = 0;
        auto started = start_runtime(*binary, root, new_port);
        if (!started) return err(started.error());
        load->child = std::move(*started);
        return std::optional<platform::Started>(platform::Started{load->child, new_port});
    };
    const platform::ReadinessOutcome waited = platform::wait_until_ready({load->child, port}, how);
    if (waited.readiness == platform::Readiness::stranger)
        log_line("gemma_engine: " + taken_port_text(waited.taken.back()) + " again; giving up");
    // After a restart the last started process may be on a different port from the first one.
    port = waited.last.port;
    support::Status ready;
    if (waited.readiness != platform::Readiness::ready) ready = err(readiness_failure(waited));
    if (ready) {
        // The warm-up sends silence with WARM_UP_PROMPT so the model is loaded into memory; a
        // failed warm-up fails the whole load.
        std::vector<int16_t> silence(kWarmUpSamples, 0);
        const std::string body = request_body(id, backend_for(model_file), *wav_bytes(silence), WARM_UP_PROMPT);
        if (auto warmed = post_audio(port, body); !warmed)
            ready = err("Could not load " + std::string(entry->label) + " into memory: " + warmed.error());
    }

    auto guard = RUNTIME.lock_or_error(kStateUnavailable);
    const bool current = guard && PENDING == load;
    if (current) PENDING.reset();
    // The runtime is installed only if this load is still PENDING, was not stopped and became
    // ready; otherwise its child is stopped. A replaced or stopped load answers kLoadStopped even
    // when its warm-up also failed.
    if (!current || load->stopped.load() || !ready) {
        load->child->stop();
        if (!guard) return err(kStateUnavailable);
        if (!current || load->stopped.load()) return err(kLoadStopped);
        return ready;
    }
    log_line("gemma_engine: resident model ready id=" + id + " port=" + std::to_string(port));
    **guard = GemmaRuntime{id, load->child, port};
    return {};
}

}  // namespace

// A restart beside a stranger counts as loaded. Otherwise the loaded runtime must hold this model
// id and its process must report no exit; a failed exit-status check counts as not loaded.
bool is_loaded(std::string_view model_id) {
    auto guard = RUNTIME.lock_or_error(kStateUnavailable);
    if (!guard) return false;
    if (RELOAD.of(model_id)) return true;  // starting again beside a stranger; a transcription waits for it
    auto& runtime = **guard;
    if (!runtime || runtime->model_id != model_id) return false;
    auto exited = runtime->child->exit_status();
    return exited && !*exited;
}

support::Result<std::string> transcribe(std::span<const int16_t> samples, const std::vector<std::string>& vocabulary) {
    const std::string active = model_manager::get_active_model_id();
    const model_manager::ModelInfo* entry = model_manager::find_speech_model(model_manager::canonical_model_id(active));
    if (!entry || entry->engine != model_manager::ENGINE_LITERT_LM) return err("Unknown active Gemma model: " + active);
    const std::string id(entry->id);
    // A restart in progress beside a stranger is waited for within the request's own limit.
    const RuntimeLimits current = runtime_limits();
    // A single deadline covers both the wait for a restart and the request itself.
    const auto deadline = platform::clock().steady_now() + current.request;
    for (;;) {
        std::shared_ptr<platform::BackgroundReload> reloading;
        if (auto guard = RUNTIME.lock_or_error(kStateUnavailable)) reloading = RELOAD.of(id);
        // RELOAD is read again after each wait_until that returns true; the loop ends when no
        // restart is found or the wait returns false.
        if (!reloading || !reloading->wait_until(deadline, kReadyPoll)) break;
    }
    // is_loaded is asked only after the restart wait, so a restart that failed meanwhile is
    // reported here.
    if (!is_loaded(id))
        return err(std::string(entry->label) + " is selected but is not loaded. Select it again in Settings.");
    const std::string prompt = transcription_prompt(vocabulary);
    auto wav = wav_bytes(samples);
    if (!wav) return err(wav.error());
    uint16_t port = 0;
    std::shared_ptr<platform::ChildProcess> child;
    {
        auto guard = RUNTIME.lock_or_error(kStateUnavailable);
        if (!guard) return err(kStateUnavailable);
        auto& runtime = **guard;
        if (!runtime || runtime->model_id != id) return err("Gemma runtime stopped before transcription");
        port = runtime->port;
        // The port and child are copied under the lock; the shared child stays valid after the
        // lock is released.
        child = runtime->child;
    }
    // The runtime may have ended since, leaving its port to whoever takes it next, or another
    // program may have joined it there (SO_REUSEPORT), and then a connection may reach either.
    // The moment between this check and the connection stays open: a program of the same user,
    // which alone could join the port, can read the app's memory anyway.
    using Verdict = platform::RequestCheck::Verdict;
    const platform::RequestCheck checked = platform::check_before_request(*child, port);
    switch (checked.verdict) {
        case Verdict::send: break;
        case Verdict::check_failed: return err(port_check_failure(checked.check));
        case Verdict::ended: return err("Gemma runtime stopped before transcription");
        case Verdict::stranger: {
            const std::string beside = "another program now listens on localhost:" + std::to_string(port) +
                                       " beside the runtime; nothing was sent to it";
            log_line("gemma_engine: " + beside + "; stopping the runtime, starting it on another port");
            // The restart runs in the background, and this transcription fails without sending the
            // audio.
            reload_beside_stranger(child, id);
            return err("Gemma did not transcribe: " + beside);
        }
    }
    // steady_clock is used only for the elapsed time in the log; the deadline uses
    // platform::clock.
    const auto started = std::chrono::steady_clock::now();
    const std::string body = request_body(id, backend_for(model_manager::model_path(entry->filename)), *wav, prompt);
    // What is left of the request's limit after a wait for a restart.
    const auto left = std::max(std::chrono::ceil<std::chrono::milliseconds>(deadline - platform::clock().steady_now()),
                               std::chrono::milliseconds(1));
    // At least 1 ms is always left. For example, with a 30 s request limit and 29.5 s spent
    // waiting for a restart, 500 ms remain, and the connect limit is cut to at most 500 ms as
    // well.
    auto answer = post_audio_within(port, body, std::min(current.connect, left), left);
    if (!answer) return err(answer.error());
    const std::string received = transcript_of(*answer);
    const std::string transcript(support::trim(received));
    if (transcript.empty()) return err("LiteRT-LM returned an empty transcript");
    // A reply that reads like the model saying it got no audio is reported as an error rather than
    // returned as a transcript.
    if (is_refusal(transcript)) return err("Gemma did not consume the recorded audio. Runtime returned: " + transcript);
    const auto elapsed =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started);
    log_line("gemma_engine: resident transcription completed model=" + id +
             " elapsed=" + std::to_string(elapsed.count()) + "ms");
    return transcript;
}

void stop_runtime(GemmaRuntime runtime) {
    log_line("gemma_engine: stopping resident runtime for " + runtime.model_id);
    // The child may be null, in which case only the log line is written.
    if (runtime.child) runtime.child->stop();
}

void unload_model() {
    auto guard = RUNTIME.lock_or_error(kStateUnavailable);
    if (!guard) return;
    // In order, under the lock: the restart is dropped so it starts nothing more, any load still
    // starting is stopped, and then the resident runtime is taken out of RUNTIME and stopped.
    RELOAD.clear();
    stop_pending_load();
    auto& runtime = **guard;
    if (!runtime) return;
    GemmaRuntime resident = std::move(*runtime);
    runtime.reset();
    stop_runtime(std::move(resident));
}

}  // namespace voxtrel::gemma_engine
