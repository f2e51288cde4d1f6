#include "whisper_engine/whisper_engine.h"

#include <dlfcn.h>
#include <ggml-backend.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <exception>
#include <mutex>
#include <vector>

#include "support/log.h"
#include "support/regular_file.h"
#include "support/unicode.h"
#include "whisper_engine/cpu_variants.h"
#include "whisper_engine/library_file.h"
#include "whisper_engine/model_file.h"
#include "whisper_engine/whisper_params.h"

namespace voxtrel::whisper_engine {
namespace {

namespace fs = std::filesystem;
using support::log_line;

support::PoisonLock<std::optional<LoadedModel>> CTX;
support::PoisonLock<bool> LOAD_GATE;

auto lock_ctx() { return CTX.lock_recovering("whisper: CTX"); }

constexpr size_t kDtwMemSize = 134217728;  // 128 MiB

// The library's own lines go to standard error in its own format; only its errors are worth a
// line in our log, where they explain the failure that follows.
void library_log(enum ggml_log_level level, const char* text, void*) {
    if (level != GGML_LOG_LEVEL_ERROR || !text) return;
    std::string_view line = support::trim(text);
    if (!line.empty()) log_line("whisper: library: " + std::string(line));
}

void route_library_log() {
    static std::once_flag once;
    std::call_once(once, [] { whisper_log_set(library_log, nullptr); });
}

// The final component as text; "unknown" when there is none or it is not UTF-8.
std::string model_name(const fs::path& path) {
    std::string text = path.native();
    while (text.size() > 1 && text.back() == '/') text.pop_back();
    const std::string name = fs::path(text).filename().native();
    if (name.empty() || name == "." || name == ".." || name == "/" || !support::is_valid_utf8(name)) return "unknown";
    return name;
}

std::string inference_error(int code) {
    switch (code) {
        case -1:
            return "Failed to calculate the spectrogram for some reason.";
        case 7:
            return "Failed to run the encoder.";
        case 8:
            return "Failed to run the decoder.";
        default:
            return "Generic whisper error. Varies depending on the function. Error code: " + std::to_string(code);
    }
}

std::string null_byte_error(size_t index) {
    return "A null byte was detected in a user-provided string. Index: " + std::to_string(index);
}

// The library's loader over a stream of our own descriptor, which we close whichever way the
// library leaves.
struct FileStream {
    FILE* file = nullptr;
    whisper_model_loader loader{};

    explicit FileStream(int fd) {
        const int own = ::dup(fd);
        if (own >= 0 && !(file = ::fdopen(own, "rb"))) ::close(own);
        loader.context = file;
        loader.read = [](void* ctx, void* output, size_t size) {
            return std::fread(output, 1, size, static_cast<FILE*>(ctx));
        };
        loader.eof = [](void* ctx) { return std::feof(static_cast<FILE*>(ctx)) != 0; };
        loader.close = [](void*) {};
    }
    ~FileStream() {
        if (file) std::fclose(file);
    }
    FileStream(const FileStream&) = delete;
    FileStream& operator=(const FileStream&) = delete;
};

// The file that holds the code at `address`, without the "bin/../lib" an $ORIGIN RPATH leaves.
fs::path file_holding(const void* address) {
    Dl_info info{};
    if (!address || dladdr(address, &info) == 0 || !info.dli_fname) return {};
    std::error_code ec;
    fs::path file = fs::weakly_canonical(info.dli_fname, ec);
    return ec ? fs::path(info.dli_fname) : file;
}

// "libggml-cpu-haswell.so" -> "haswell"; any other name stays whole.
std::string variant_name(const fs::path& library) {
    constexpr std::string_view prefix = "libggml-cpu-", suffix = ".so";
    const std::string name = library.filename().native();
    if (name.size() <= prefix.size() + suffix.size() || !name.starts_with(prefix) || !name.ends_with(suffix))
        return name;
    return name.substr(prefix.size(), name.size() - prefix.size() - suffix.size());
}

// The libggml-cpu-*.so in `dir` whose every part is inside its file, in name order. A file cut
// short would be mapped past its end, and the process would die of SIGBUS while scoring it.
std::vector<CpuVariant> intact_cpu_variants(const fs::path& dir) {
    std::vector<fs::path> found;
    std::error_code ec;
    for (fs::directory_iterator it(dir, fs::directory_options::skip_permission_denied, ec), end; !ec && it != end;
         it.increment(ec)) {
        const fs::path& path = it->path();
        const std::string name = path.filename().native();
        if (name.starts_with("libggml-cpu-") && path.extension() == ".so") found.push_back(path);
    }
    std::sort(found.begin(), found.end());
    std::vector<CpuVariant> intact;
    for (const fs::path& path : found) {
        auto opened = support::open_regular_file(path);
        if (opened && !*opened) continue;  // gone since the listing
        support::Status checked = opened ? check_library_file(**opened) : support::Status(support::err(opened.error()));
        struct stat st {};
        if (checked && ::fstat((*opened)->fd(), &st) != 0) checked = support::err(std::strerror(errno));
        if (!checked) {
            log_line("whisper: CPU variant " + variant_name(path) + " skipped, " + debug_path(path) + ": " + checked.error());
            continue;
        }
        intact.push_back({path, FileIdentity{static_cast<uint64_t>(st.st_dev), static_cast<uint64_t>(st.st_ino),
                                             static_cast<uint64_t>(st.st_size), st.st_mtim.tv_sec, st.st_mtim.tv_nsec}});
    }
    return intact;
}

// ggml's own rule for its variants: each reports how well it fits this CPU, 0 for not at all,
// and the best one is loaded. The scores come from a program of their own (cpu_variants.h); only
// the winner is ever opened in this process, and one that gives no CPU backend once opened is
// passed over for the next.
support::Result<std::string> choose_cpu_backend(const fs::path& folder) {
    route_library_log();
    fs::path dir = folder;
    if (dir.empty()) dir = file_holding(reinterpret_cast<const void*>(&ggml_backend_load)).parent_path();
    // ggml's own load of the folder would open every libggml-cpu-*.so in it, damaged ones included.
    const std::vector<CpuVariant> variants = intact_cpu_variants(dir);
    std::vector<std::pair<int, size_t>> ranked;  // (score, index): the best first, in name order on a tie
    if (!variants.empty()) {
        const fs::path base = file_holding(reinterpret_cast<const void*>(&ggml_type_name));
        const std::vector<support::Result<int>> scores = cpu_variant_scores(base, variants);
        for (size_t i = 0; i < variants.size(); ++i) {
            if (!scores[i])
                log_line("whisper: CPU variant " + variant_name(variants[i].library) + " skipped, " +
                         debug_path(variants[i].library) + ": " + scores[i].error());
            else if (*scores[i] > 0) ranked.emplace_back(*scores[i], i);
        }
    }
    std::stable_sort(ranked.begin(), ranked.end(), [](const auto& a, const auto& b) { return a.first > b.first; });
    ggml_backend_reg_t cpu = ggml_backend_reg_by_name("CPU");
    for (const auto& [score, index] : ranked) {
        if (cpu) break;
        const fs::path& library = variants[index].library;
        if (ggml_backend_load(library.c_str())) cpu = ggml_backend_reg_by_name("CPU");
        if (!cpu)
            log_line("whisper: CPU variant " + variant_name(library) + " passed over, " + debug_path(library) +
                     ": it scored " + std::to_string(score) + " but gives no CPU backend");
    }
    if (!cpu) {
        log_line("whisper: no CPU backend this CPU runs in " + debug_path(dir));
        return support::err("no CPU backend this CPU runs in " + debug_path(dir));
    }
    // A function of the loaded backend tells which of the files it came from.
    const fs::path library = file_holding(ggml_backend_reg_get_proc_address(cpu, "ggml_backend_get_features"));
    const std::string variant = variant_name(library);
    log_line("whisper: CPU variant " + variant + " from " + debug_path(library));
    return variant;
}

// Frees the state on every way out of a transcription.
struct StateHolder {
    whisper_state* state = nullptr;
    std::shared_ptr<void> ctx;  // the state's reference to its context
    ~StateHolder() {
        if (state) whisper_free_state(state);
    }
};

}  // namespace

whisper_context_params context_params() {
    whisper_context_params p = whisper_context_default_params();
    p.use_gpu = true;
    p.flash_attn = false;
    p.gpu_device = 0;
    p.dtw_token_timestamps = false;
    p.dtw_mem_size = kDtwMemSize;
    return p;
}

whisper_full_params transcription_params(const std::string& language, const std::string& prompt) {
    whisper_full_params p = whisper_full_default_params(WHISPER_SAMPLING_GREEDY);
    p.greedy.best_of = 1;
    p.n_threads = 4;
    if (!language.empty()) p.language = language.c_str();
    if (!prompt.empty()) p.initial_prompt = prompt.c_str();
    p.print_special = false;
    p.print_progress = false;
    p.print_realtime = false;
    p.print_timestamps = false;
    p.suppress_blank = true;
    p.suppress_nst = true;
    return p;
}

std::string initial_prompt_for(const std::vector<std::string>& vocabulary) {
    if (vocabulary.empty()) return {};
    std::string joined;
    for (size_t i = 0; i < vocabulary.size(); ++i) {
        if (i) joined += ", ";
        joined += vocabulary[i];
    }
    return "Glossary: " + joined + ".";
}

std::string debug_path(const fs::path& path) {
    // Valid stretches go through the log's quoting; each byte that is not UTF-8 becomes \xNN.
    const std::string& bytes = path.native();
    std::string out = "\"";
    std::string run;
    auto flush = [&] {
        if (run.empty()) return;
        std::string quoted = support::quoted_for_log(run);
        out += quoted.substr(1, quoted.size() - 2);
        run.clear();
    };
    for (size_t pos = 0; pos < bytes.size();) {
        size_t start = pos;
        char32_t c = support::next_scalar(bytes, pos);
        std::string_view piece(bytes.data() + start, pos - start);
        if (c == 0xFFFD && piece != "\xEF\xBF\xBD") {
            flush();
            for (unsigned char b : piece) {
                char buf[8];
                std::snprintf(buf, sizeof buf, "\\x%02X", b);
                out += buf;
            }
        } else {
            run += piece;
        }
    }
    flush();
    return out + "\"";
}

support::Result<std::string> load_cpu_backend(const fs::path& folder) {
    static std::once_flag once;
    static std::optional<support::Result<std::string>> chosen;
    std::call_once(once, [&] {
        try {
            chosen = choose_cpu_backend(folder);
        } catch (const std::exception& e) {  // the library's file system walk
            log_line("whisper: choosing the CPU backend failed: " + std::string(e.what()));
            chosen = support::err("choosing the CPU backend failed: " + std::string(e.what()));
        }
    });
    return *chosen;
}

support::Status load_model(const fs::path& path) { return load_model_checked(path, nullptr); }

support::Status load_model_checked(const fs::path& path, const PathCheck& check) {
    auto gate = LOAD_GATE.lock_silently();
    route_library_log();
    const std::string shown = debug_path(path);
    log_line("whisper: loading model from " + shown);

    // A NUL would let the system see a shorter, other path: such a name cannot exist.
    struct stat st {};
    if (path.native().find('\0') != std::string::npos || ::stat(path.c_str(), &st) != 0)
        return support::err("Model file not found: " + shown);
    if (check) {
        if (auto checked = check(path); !checked) return checked;
    }

    const std::string name = model_name(path);
    {
        auto ctx = lock_ctx();
        if (ctx->has_value() && (*ctx)->name == name) {
            log_line("whisper: model already loaded: " + name);
            return {};
        }
    }
    if (!support::is_valid_utf8(path.native())) return support::err("Invalid path encoding");

    {
        auto ctx = lock_ctx();
        ctx->reset();  // frees the context unless a transcription still holds it
    }

    // The library reads the very file that was checked, through a descriptor opened without
    // blocking: a FIFO or a file swapped in after the check never reaches it.
    auto file = support::open_regular_file(path);
    if (file && !*file) return support::err("Model file not found: " + shown);
    const support::Status checked =
        file ? check_model_file(**file) : support::Status(support::err("the file is " + file.error()));
    if (!checked) {
        log_line("whisper: model file refused: " + checked.error());
        return support::err("Failed to load whisper model: " + checked.error());
    }
    FileStream stream((*file)->fd());
    if (!stream.file) return support::err("Failed to load whisper model: " + std::string(std::strerror(errno)));

    // Without a CPU backend the library would fail on a null device.
    if (auto cpu = load_cpu_backend(); !cpu) return support::err("Failed to load whisper model: " + cpu.error());
    whisper_context* raw = nullptr;
    try {
        raw = whisper_init_with_params_no_state(&stream.loader, context_params());
    } catch (const std::exception& e) {
        return support::err("Failed to load whisper model: " + std::string(e.what()));
    } catch (...) {
        return support::err("Failed to load whisper model: Failed to create a new whisper context.");
    }
    if (!raw) return support::err("Failed to load whisper model: Failed to create a new whisper context.");
    std::shared_ptr<void> handle(raw, [](void* c) { whisper_free(static_cast<whisper_context*>(c)); });

    log_line("whisper: model loaded: " + name);
    auto ctx = lock_ctx();
    *ctx = LoadedModel{name, std::move(handle)};
    return {};
}

support::Result<std::string> transcribe(std::span<const float> samples, std::string_view language,
                                        const std::vector<std::string>& vocabulary) {
    auto ctx = lock_ctx();
    if (!ctx->has_value()) return support::err("No whisper model loaded");
    auto* context = static_cast<whisper_context*>((*ctx)->ctx.get());

    StateHolder holder;
    try {
        holder.state = whisper_init_state(context);
    } catch (const std::exception& e) {
        return support::err("Failed to create whisper state: " + std::string(e.what()));
    } catch (...) {
        holder.state = nullptr;
    }
    if (!holder.state) return support::err("Failed to create whisper state: Failed to create a new whisper context.");
    holder.ctx = (*ctx)->ctx;

    const std::string lang(language);
    const std::string prompt = initial_prompt_for(vocabulary);
    if (size_t at = lang.find('\0'); at != std::string::npos)
        return support::err("Whisper inference failed: " + null_byte_error(at));
    if (size_t at = prompt.find('\0'); at != std::string::npos)
        return support::err("Whisper inference failed: " + null_byte_error(at));
    const whisper_full_params params = transcription_params(lang, prompt);

    if (samples.empty()) return support::err("Whisper inference failed: Input sample buffer was empty.");
    int rc = 0;
    try {
        rc = whisper_full_with_state(context, holder.state, params, samples.data(), static_cast<int>(samples.size()));
    } catch (const std::exception& e) {
        return support::err("Whisper inference failed: " + std::string(e.what()));
    } catch (...) {
        return support::err("Whisper inference failed: the library failed without a description");
    }
    if (rc != 0) return support::err("Whisper inference failed: " + inference_error(rc));

    std::string text;
    int n = 0;
    try {
        n = whisper_full_n_segments_from_state(holder.state);
        for (int i = 0; i < n; ++i) {
            const char* segment = whisper_full_get_segment_text_from_state(holder.state, i);
            if (!segment || !support::is_valid_utf8(segment)) continue;
            text += segment;
        }
    } catch (const std::exception& e) {
        return support::err("Whisper inference failed: " + std::string(e.what()));
    }
    std::string trimmed(support::trim(text));
    log_line("whisper: transcribed " + std::to_string(n) + " segments, " +
             std::to_string(support::char_length(trimmed)) + " chars");
    return trimmed;
}

void unload_model() {
    support::log_line("whisper: unloading model");
    auto ctx = lock_ctx();
    ctx->reset();
}

std::optional<std::string> get_whisper_model_name() {
    auto ctx = lock_ctx();
    if (!ctx->has_value()) return std::nullopt;
    return (*ctx)->name;
}

bool is_loaded() {
    auto ctx = lock_ctx();
    return ctx->has_value();
}

}  // namespace voxtrel::whisper_engine
