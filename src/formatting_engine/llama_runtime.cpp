// The language-model cleanup: the resident llama-server child, its start, health check and stop,
// and the one chat-completion request per transcript with the checks its answer must pass.
#include <algorithm>
#include <atomic>
#include <filesystem>
#include <mutex>
#include <system_error>

#include "formatting_engine/formatting_engine.h"
#include "formatting_engine/text_util.h"
#include "platform/child_process/child_process.h"
#include "platform/child_process/resident_check.h"
#include "platform/clock/clock.h"
#include "platform/command_runner/program_lookup.h"
#include "support/http_status.h"
#include "support/json.h"
#include "support/log.h"
#include "support/loopback_http.h"
#include "support/unicode.h"

namespace voxtrel::formatting_engine {
namespace {

namespace fs = std::filesystem;
using support::err;

struct FormatterRuntime {
    std::string model_path;
    std::shared_ptr<platform::ChildProcess> child;
    uint16_t port = 0;
};

support::PoisonLock<std::optional<FormatterRuntime>> RUNTIME;

// A server started and not yet ready. The load waits for it without holding RUNTIME, so an
// unload, a deletion or quitting (often on the main thread) never waits up to the readiness
// deadline: they stop the load instead, and a newer load replaces it.
struct PendingLoad {
    std::string model_path;
    std::shared_ptr<platform::ChildProcess> child;
    std::atomic<bool> stopped{false};
};
std::shared_ptr<PendingLoad> PENDING;  // only with RUNTIME held

// The restart of the resident server after a stranger joined its port: a request for its model
// meanwhile waits for it instead of failing.
platform::CurrentReload RELOAD;  // only with RUNTIME held

constexpr const char* kLoadStopped = "The formatting model load was stopped";

constexpr const char* kStateUnavailable = "Formatting runtime state is unavailable";
constexpr auto kHealthPoll = std::chrono::milliseconds(100);

std::string taken_port_text(uint16_t port) {
    return "another program listens on localhost:" + std::to_string(port) + ", the port reserved for formatting";
}

// Why the server's own listener could not be told from a stranger's.
std::string port_check_failure(const platform::PortCheck& check) {
    using Failure = platform::PortCheck::Failure;
    switch (check.failure) {
        case Failure::unreadable:
            return "Could not check the formatting port: the formatting runtime's open files cannot be read (" +
                   check.error +
                   "); a server that is set-user-ID, has file capabilities or is not dumpable keeps them from "
                   "other programs, so nothing is sent to it";
        case Failure::hidden:
            return "Could not check the formatting port: /proc hides the formatting runtime's process (" +
                   check.error + "; mounted with hidepid), so nothing is sent to it";
        case Failure::none:
        case Failure::system: break;
    }
    return "Could not check the formatting port: " + check.error;
}

std::mutex limits_mutex;
FormatterLimits limits;

bool metadata_readable(std::string_view path) {
    std::error_code ec;
    (void)fs::status(fs::path(path), ec);
    return !ec;
}

// Invalid bytes become U+FFFD.
std::string utf8_text(std::string_view bytes) { return support::to_utf8(support::to_u32(bytes)); }

std::string display_name(std::string_view path) {
    const std::string name = fs::path(path).filename().string();
    if (name.empty() || utf8_text(name) != name) return "unknown";
    return name;
}

support::Result<fs::path> server_program() {
    static const fs::path kFixed[] = {"/opt/homebrew/bin/llama-server", "/usr/local/bin/llama-server"};
    auto found = platform::find_program("VOXTREL_LLAMA_SERVER_BIN", kFixed, "llama-server");
    if (found.path) return *found.path;
    return err(
        "Local Qwen formatting needs llama.cpp's llama-server. Install it once (build llama.cpp and put "
        "llama-server on PATH or in /usr/local/bin, or name it in VOXTREL_LLAMA_SERVER_BIN), then select the "
        "formatting model again.");
}

// Called with RUNTIME held.
void stop_runtime(FormatterRuntime runtime) {
    support::log_line("formatter: stopping resident runtime for " + runtime.model_path);
    if (runtime.child) runtime.child->stop();
}

// Called with RUNTIME held: ends the server of a load still waiting; that load then answers
// kLoadStopped.
void stop_pending_load() {
    if (!PENDING) return;
    support::log_line("formatter: stopping the load of " + PENDING->model_path);
    PENDING->stopped.store(true);
    PENDING->child->stop();
    PENDING.reset();
    LOAD_IN_FLIGHT.store(false, std::memory_order_release);
}

// What a load answers when its wait for the server ended otherwise than ready.
std::string readiness_failure(const platform::ReadinessOutcome& waited) {
    using platform::Readiness;
    switch (waited.readiness) {
        case Readiness::ready: return "";
        case Readiness::stopped: return kLoadStopped;
        case Readiness::timed_out: return "Local formatting model did not become ready in time";
        case Readiness::exited: return "Local formatting runtime exited during startup (" + waited.detail + ")";
        case Readiness::stranger:
            return "Could not start the resident formatting runtime: " + taken_port_text(waited.taken.back()) +
                   " (nothing was sent to it)";
        case Readiness::check_failed: return port_check_failure(waited.check);
        case Readiness::inspect_failed: return "Could not inspect formatting runtime: " + waited.detail;
        case Readiness::restart_failed: return waited.detail;
    }
    return "";
}

// Called with RUNTIME held: reserves a loopback port and starts the server on it.
support::Result<std::unique_ptr<platform::ChildProcess>> start_server(const fs::path& program, std::string_view path,
                                                                     std::string_view name, uint16_t& port) {
    const platform::PortReservation reserved = platform::child_processes().reserve_port();
    if (reserved.failure == platform::PortReservation::Failure::bind)
        return err("Could not reserve a local formatting port: " + reserved.error);
    if (reserved.failure == platform::PortReservation::Failure::read)
        return err("Could not read the local formatting port: " + reserved.error);
    port = reserved.port;
    support::log_line("formatter: starting resident model " + std::string(name) + " on localhost:" +
                      std::to_string(port));

    platform::ChildSpec spec;
    spec.program = program;
    spec.arguments = {"-m",
                      std::string(path),
                      "--host",
                      "127.0.0.1",
                      "--port",
                      std::to_string(port),
                      "--alias",
                      std::string(kFormatterAlias),
                      "--ctx-size",
                      "4096",
                      "--parallel",
                      "1",
                      "--gpu-layers",
                      "999",
                      "--reasoning-format",
                      "none",
                      "--log-disable"};
    auto started = platform::child_processes().start(spec);
    if (!started) return err("Could not start the resident formatting runtime: " + started.error());
    return std::move(*started);
}

support::Status load_server(std::string_view path, const platform::BackgroundReload* reload);

// On a thread of its own: stops the server a stranger joined and starts it again on a new port,
// unless an unload or another load came first, now or at any step.
void restart_beside_stranger(const std::shared_ptr<platform::BackgroundReload>& reload,
                             const std::shared_ptr<platform::ChildProcess>& child, const std::string& model_path) {
    std::optional<FormatterRuntime> resident;
    {
        bool poisoned = false;
        auto guard = RUNTIME.lock(&poisoned);
        if (poisoned || !RELOAD.is(reload.get())) return;
        if (!*guard || (*guard)->child != child) return;
        resident = std::move(**guard);
        guard->reset();
    }
    // Without RUNTIME: requests meanwhile find the restart and wait for it.
    stop_runtime(std::move(*resident));
    if (auto reloaded = load_server(model_path, reload.get()); !reloaded)
        support::log_line("formatter: could not start the server again: " + reloaded.error());
}

// Called without RUNTIME held from the request that found a stranger beside `child`: starts its
// restart in the background once, unless the runtime was replaced meanwhile.
void reload_beside_stranger(const std::shared_ptr<platform::ChildProcess>& child, const std::string& model_path) {
    bool poisoned = false;
    auto guard = RUNTIME.lock(&poisoned);
    if (poisoned || !*guard || (*guard)->child != child) return;
    RELOAD.start(model_path, "formatter: restart beside a stranger",
                 [child, model_path](const std::shared_ptr<platform::BackgroundReload>& reload) {
                     restart_beside_stranger(reload, child, model_path);
                 });
}

size_t word_count(std::string_view text) { return support::words(text).size(); }

bool wide_unit(char32_t c) {
    return (c >= 0x3040 && c <= 0x30FF) || (c >= 0x3400 && c <= 0x4DBF) || (c >= 0x4E00 && c <= 0x9FFF) ||
           (c >= 0xF900 && c <= 0xFAFF) || (c >= 0xAC00 && c <= 0xD7AF);
}

}  // namespace

FormatterLimits formatter_limits() {
    std::lock_guard<std::mutex> l(limits_mutex);
    return limits;
}

void set_formatter_limits(FormatterLimits replacement) {
    std::lock_guard<std::mutex> l(limits_mutex);
    limits = replacement;
}

support::Status load_model(std::string_view path) { return load_server(path, nullptr); }

namespace {

// `reload`: the restart beside a stranger this load is, which starts nothing once it is no
// longer the current one; nullptr for a load the user asked for, which replaces any restart.
support::Status load_server(std::string_view path, const platform::BackgroundReload* reload) {
    if (!metadata_readable(path)) return err("Formatting model not found: " + std::string(path));
    auto program = server_program();
    if (!program) return err(program.error());
    const std::string path_text = utf8_text(path);

    const std::string name = display_name(path);
    std::shared_ptr<PendingLoad> load;
    uint16_t port = 0;
    {
        bool poisoned = false;
        auto guard = RUNTIME.lock(&poisoned);
        if (poisoned) return err(kStateUnavailable);
        auto& runtime = *guard;
        if (reload && !RELOAD.is(reload)) return err(kLoadStopped);
        if (!reload) RELOAD.clear();  // the newer choice wins

        if (runtime) {
            auto exited = runtime->child->exit_status();
            if (!exited) return err("Could not inspect formatting runtime: " + exited.error());
            if (!*exited && runtime->model_path == path_text) {
                *lock_active_formatter() = path_text;
                return {};
            }
            FormatterRuntime previous = std::move(*runtime);
            runtime.reset();
            stop_runtime(std::move(previous));
        }
        stop_pending_load();  // the newer choice wins

        auto started = start_server(*program, path, name, port);
        if (!started) return err(started.error());
        load = std::make_shared<PendingLoad>();
        load->model_path = path_text;
        load->child = std::shared_ptr<platform::ChildProcess>(std::move(*started));
        PENDING = load;
        LOAD_IN_FLIGHT.store(true, std::memory_order_release);
    }

    // Up to the readiness deadline, with RUNTIME free; one deadline covers a second start too.
    const FormatterLimits current_limits = formatter_limits();
    support::Status ready;
    auto client = support::loopback_http_client(current_limits.health_connect, current_limits.health_total);
    if (!client) ready = err("Could not create formatting health client: " + client.error());
    if (ready) {
        platform::ReadinessWait how;
        how.deadline = platform::clock().steady_now() + current_limits.ready;
        how.poll = kHealthPoll;
        how.stopped = &load->stopped;
        how.answers = [&](uint16_t on) {
            support::LoopbackRequest health;
            health.port = on;
            health.path = "/health";
            auto answer = support::loopback_request(*client, health);
            return answer.outcome == support::LoopbackAnswer::Outcome::answered && answer.status >= 200 &&
                   answer.status <= 299;
        };
        how.restart = [&](uint16_t taken) -> support::Result<std::optional<platform::Started>> {
            support::log_line("formatter: " + taken_port_text(taken) +
                              "; stopping the server, starting it on another port");
            bool poisoned = false;
            auto guard = RUNTIME.lock(&poisoned);
            if (poisoned || PENDING != load || load->stopped.load()) return std::optional<platform::Started>();
            uint16_t new_port = 0;
            auto started = start_server(*program, path, name, new_port);
            if (!started) return err(started.error());
            load->child = std::move(*started);
            return std::optional<platform::Started>(platform::Started{load->child, new_port});
        };
        const platform::ReadinessOutcome waited = platform::wait_until_ready({load->child, port}, how);
        if (waited.readiness == platform::Readiness::stranger)
            support::log_line("formatter: " + taken_port_text(waited.taken.back()) + " again; giving up");
        if (waited.readiness != platform::Readiness::ready) ready = err(readiness_failure(waited));
        port = waited.last.port;
    }

    bool poisoned = false;
    auto guard = RUNTIME.lock(&poisoned);
    const bool current = PENDING == load;
    if (current) {
        PENDING.reset();
        LOAD_IN_FLIGHT.store(false, std::memory_order_release);
    }
    if (!current || load->stopped.load() || poisoned || !ready) {
        load->child->stop();
        if (!current || load->stopped.load()) return err(kLoadStopped);
        if (poisoned) return err(kStateUnavailable);
        return ready;
    }
    *guard = FormatterRuntime{path_text, load->child, port};
    *lock_active_formatter() = path_text;
    support::log_line("formatter: resident model ready " + name);
    return {};
}

}  // namespace

void unload_model() {
    {
        bool poisoned = false;
        auto guard = RUNTIME.lock(&poisoned);
        if (!poisoned) {
            RELOAD.clear();
            if (*guard) {
                FormatterRuntime resident = std::move(**guard);
                guard->reset();
                stop_runtime(std::move(resident));
            }
            stop_pending_load();
        }
    }
    support::log_line("formatter: unloaded model");
    lock_active_formatter()->reset();
}

std::optional<int> resident_server_pid() {
    auto guard = RUNTIME.lock();
    if (!*guard || !(*guard)->child) return std::nullopt;
    return (*guard)->child->pid();
}

std::optional<std::string> loading_model_path() {
    bool poisoned = false;
    auto guard = RUNTIME.lock(&poisoned);
    if (poisoned || !PENDING) return std::nullopt;
    return PENDING->model_path;
}

std::string build_llama_prompt(std::string_view text, std::string_view prompt,
                               const std::vector<std::string>& keywords) {
    std::string vocabulary;
    for (const std::string& keyword : keywords) {
        const std::string_view term = support::trim(keyword);
        if (term.empty()) continue;
        if (!vocabulary.empty()) vocabulary += ", ";
        vocabulary += term;
    }
    if (vocabulary.empty()) vocabulary = "No custom vocabulary.";
    std::string instruction(support::trim(prompt));
    if (instruction.empty())
        instruction = "Clean up dictation with punctuation, capitalization, paragraph breaks, and spacing.";
    return "/no_think\nYou are Voxtrel's local dictation formatter. Rewrite the transcript only. Preserve meaning, "
           "names, code terms, URLs, numbers, and the user's vocabulary. Do not answer the transcript. Do not add "
           "commentary.\n\nCustom vocabulary: " +
           vocabulary + "\nFormatting instruction: " + instruction + "\n\nTranscript:\n" +
           std::string(support::trim(text)) + "\n\nFormatted text:";
}

std::string llama_request_body(std::string_view user_prompt) {
    // nlohmann::json orders object keys by byte value, the order the request is written in.
    nlohmann::json body;
    body["max_tokens"] = 220;
    body["messages"] = nlohmann::json::array(
        {nlohmann::json{{"content", "Rewrite the dictated transcript only. Preserve meaning. Return no commentary."},
                        {"role", "system"}},
         nlohmann::json{{"content", std::string(user_prompt)}, {"role", "user"}}});
    body["model"] = std::string(kFormatterAlias);
    body["stream"] = false;
    body["temperature"] = 0.2;
    body["top_k"] = 20;
    body["top_p"] = 0.95;
    return body.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

std::string strip_thinking_blocks(std::string_view text) {
    std::string out;
    for (;;) {
        const size_t open = text.find("<think>");
        if (open == std::string_view::npos) {
            out += text;
            return out;
        }
        out += text.substr(0, open);
        const size_t close = text.find("</think>", open + 7);
        if (close == std::string_view::npos) return out;
        text.remove_prefix(close + 8);
    }
}

size_t text_size_units(std::string_view text) {
    size_t wide = 0;
    for (size_t pos = 0; pos < text.size();)
        if (wide_unit(support::next_scalar(text, pos))) ++wide;
    return word_count(text) + wide / 2;
}

bool is_plausible_reformat(std::string_view input, std::string_view output) {
    const size_t in = text_size_units(input);
    if (in == 0) return true;
    const size_t out = text_size_units(output);
    return out <= 3 * in + 10 && out >= in / 3;
}

std::string post_process_llama_text(std::string_view text, const std::vector<std::string>& keywords) {
    std::string result = normalize_spacing(text);
    for (const std::string& keyword : keywords) result = replace_term_robust(result, keyword);
    // The non-Latin sentence ends count too, as in the built-in rules: "见。" gets no ".".
    if (!result.empty() && !ends_with_sentence_end(result)) result += ".";
    return result;
}

support::Result<std::string> format_with_llama(std::string_view model_path, std::string_view text,
                                               std::string_view prompt, const std::vector<std::string>& keywords) {
    if (!metadata_readable(model_path)) return err("Formatting model not found: " + std::string(model_path));
    const FormatterLimits current = formatter_limits();
    // A restart in progress beside a stranger is waited for within the request's own limit.
    const auto deadline = platform::clock().steady_now() + current.request_total;
    uint16_t port = 0;
    std::shared_ptr<platform::ChildProcess> child;
    for (;;) {
        std::shared_ptr<platform::BackgroundReload> reloading;
        {
            // A load the user started holds the lock only to start its server and to install it;
            // the dictation does not wait for the server to become ready.
            bool poisoned = false;
            auto guard = RUNTIME.lock(&poisoned);
            if (poisoned) return err(kStateUnavailable);
            auto& runtime = *guard;
            reloading = RELOAD.of(model_path);
            if (!reloading) {
                if (!runtime) {
                    if (LOAD_IN_FLIGHT.load(std::memory_order_acquire))
                        return err("The formatting model is still loading");
                    return err("The selected formatting model is not loaded");
                }
                if (runtime->model_path != model_path) return err("A different formatting model is loaded");
                auto exited = runtime->child->exit_status();
                if (!exited) return err("Could not inspect formatting runtime: " + exited.error());
                if (*exited) return err("The local formatting runtime stopped unexpectedly");
                port = runtime->port;
                child = runtime->child;
                break;
            }
        }
        if (!reloading->wait_until(deadline, kHealthPoll)) return err("The formatting model is still loading");
    }
    // The server may have ended since, leaving its port to whoever takes it next, or another
    // program may have joined it there (SO_REUSEPORT), and then a connection may reach either.
    // The moment between this check and the connection stays open: a program of the same user,
    // which alone could join the port, can read the app's memory anyway.
    using Verdict = platform::RequestCheck::Verdict;
    const platform::RequestCheck checked = platform::check_before_request(*child, port);
    switch (checked.verdict) {
        case Verdict::send: break;
        case Verdict::check_failed: return err(port_check_failure(checked.check));
        case Verdict::ended: return err("The local formatting runtime stopped unexpectedly");
        case Verdict::stranger: {
            const std::string beside = "another program now listens on localhost:" + std::to_string(port) +
                                       " beside the runtime; nothing was sent to it";
            support::log_line("formatter: " + beside + "; stopping the server, starting it on another port");
            reload_beside_stranger(child, std::string(model_path));
            return err("The local formatting was not run: " + beside);
        }
    }
    const auto started = std::chrono::steady_clock::now();
    const std::string body = llama_request_body(build_llama_prompt(text, prompt, keywords));
    // What is left of the request's limit after a wait for a restart.
    const auto left = std::max(std::chrono::ceil<std::chrono::milliseconds>(deadline - platform::clock().steady_now()),
                               std::chrono::milliseconds(1));
    auto client = support::loopback_http_client(std::min(current.request_connect, left), left);
    if (!client) return err("Could not create local formatting client: " + client.error());
    auto answer = support::loopback_request(*client, support::json_post(port, "/v1/chat/completions", body));
    using Outcome = support::LoopbackAnswer::Outcome;
    if (answer.outcome == Outcome::no_answer) return err("Resident formatting request failed: " + answer.error);
    if (answer.status < 200 || answer.status > 299)
        return err("Local formatting failed (" + support::http_status_text(answer.status) + ")");
    if (answer.outcome == Outcome::body_failed) return err("Could not read local formatting response: " + answer.error);
    nlohmann::json parsed;
    try {
        parsed = nlohmann::json::parse(answer.body);
    } catch (const nlohmann::json::exception& e) {
        return err(std::string("Could not read local formatting response: ") + e.what());
    }
    // Cut off at max_tokens: the answer may still pass the length check with its tail missing.
    const auto finish = nlohmann::json::json_pointer("/choices/0/finish_reason");
    if (parsed.contains(finish) && parsed.at(finish) == "length") return err("Local formatting output was cut off");
    std::string content;
    const auto pointer = nlohmann::json::json_pointer("/choices/0/message/content");
    if (parsed.contains(pointer) && parsed.at(pointer).is_string()) content = parsed.at(pointer).get<std::string>();
    const std::string cleaned(support::trim(strip_thinking_blocks(content)));
    if (cleaned.empty()) return err("Local formatting returned empty text");
    if (!is_plausible_reformat(text, cleaned))
        return err("Local formatting returned implausible output (" + std::to_string(word_count(text)) + " words in, " +
                   std::to_string(word_count(cleaned)) + " words out)");
    const auto elapsed =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started);
    support::log_line("formatting_engine: resident formatter ran in " + std::to_string(elapsed.count()) + "ms");
    return post_process_llama_text(cleaned, keywords);
}

}  // namespace voxtrel::formatting_engine
