#include "model_manager/selection.h"

#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include "formatting_engine/formatting_engine.h"
#include "model_manager/download.h"
#include "model_manager/engines.h"
#include "model_manager/models_folder.h"
#include "support/leftovers.h"
#include "support/log.h"
#include "support/unicode.h"
#include "whisper_engine/whisper_engine.h"

namespace voxtrel::model_manager {
namespace {

namespace fs = std::filesystem;
using support::log_line;

support::PoisonLock<bool> SELECT_GATE;

// The models whose loads earlier runs never finished, each until it loads in this run. The page's
// own selection of one is refused once (a second one tries it again); loads nobody asked for
// (bringing back the recorded model, the fallback after a deletion) leave it alone until then.
struct InterruptedLoad {
    std::string id;
    bool automatic_refused = false;
};
std::mutex INTERRUPTED_MUTEX;
std::vector<InterruptedLoad> INTERRUPTED_LOADS;

// Under INTERRUPTED_MUTEX.
InterruptedLoad* find_interrupted(std::string_view id) {
    auto found = std::find_if(INTERRUPTED_LOADS.begin(), INTERRUPTED_LOADS.end(),
                              [&](const InterruptedLoad& load) { return load.id == id; });
    return found == INTERRUPTED_LOADS.end() ? nullptr : &*found;
}

// The note holds one id a line: the interrupted loads, then `loading` while its load runs. A
// single model is written as older versions wrote it, the bare id. Under INTERRUPTED_MUTEX.
void write_load_note(std::string_view loading = {}) {
    std::string text;
    auto add = [&](std::string_view id) { text.append(text.empty() ? "" : "\n").append(id); };
    for (const InterruptedLoad& load : INTERRUPTED_LOADS) add(load.id);
    if (!loading.empty() && !find_interrupted(loading)) add(loading);
    if (text.empty()) {
        (void)remove_setting_file(LOADING_MODEL_FILE);
    } else {
        (void)write_setting_file(LOADING_MODEL_FILE, text);
    }
}

// Drops `id` from the interrupted loads and the note: it loaded, or its files are gone.
void forget_interrupted(std::string_view id) {
    std::lock_guard<std::mutex> lock(INTERRUPTED_MUTEX);
    if (!find_interrupted(id)) return;
    std::erase_if(INTERRUPTED_LOADS, [&](const InterruptedLoad& load) { return load.id == id; });
    write_load_note();
}

enum class Asker { user, page, nobody };

// The refusal of a model that the last run ended while loading, or nothing when `asker` may load it.
std::optional<support::Error> refuse_interrupted(const ModelInfo& entry, Asker asker) {
    if (asker == Asker::user) return std::nullopt;
    std::lock_guard<std::mutex> lock(INTERRUPTED_MUTEX);
    InterruptedLoad* interrupted = find_interrupted(entry.id);
    if (!interrupted) return std::nullopt;
    if (asker == Asker::page) {
        if (interrupted->automatic_refused) return std::nullopt;
        interrupted->automatic_refused = true;
    }
    log_line("model_manager: not loading " + std::string(entry.id) + ": the last run ended while loading it");
    // Appended, not added up: GCC 12 takes that sum, inlined here, for a copy past the end of a
    // string (a false -Warray-bounds).
    std::string refusal(kInterruptedLoadCode);
    refusal.append("|").append(entry.label);
    refusal.append(" was not loaded: Voxtrel ended while loading it last time. Choose Use to try it again.");
    return support::err(std::move(refusal));
}

// Notes the model for the time of an in-process engine load; a process that dies inside the
// load leaves the note for the next start. Afterwards the note names the interrupted loads of
// earlier runs again, each while it has not loaded since: a later load of another model, or one
// that fails or dies too, must not wipe the trace of them, or a later start would load one unasked.
class LoadNote {
public:
    explicit LoadNote(std::string_view id) {
        std::lock_guard<std::mutex> lock(INTERRUPTED_MUTEX);
        write_load_note(id);
    }
    ~LoadNote() {
        std::lock_guard<std::mutex> lock(INTERRUPTED_MUTEX);
        write_load_note();
    }
    LoadNote(const LoadNote&) = delete;
    LoadNote& operator=(const LoadNote&) = delete;
};

void emit(platform::Shell* app, const char* event, std::string_view id) {
    if (app) app->emit(event, Json(std::string(id)));
}

bool metadata_readable(const fs::path& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0;
}

bool is_valid_utf8(std::string_view text) { return support::to_utf8(support::to_u32(text)) == text; }

// A folder with everything below it, or the single file (a link is removed, not its target).
std::error_code remove_artifact(const fs::path& path) {
    std::error_code ec;
    if (fs::is_directory(fs::symlink_status(path, ec))) {
        fs::remove_all(path, ec);
    } else {
        fs::remove(path, ec);
    }
    return ec;
}

support::Status load_sherpa(const ModelInfo& entry) {
    const fs::path folder = model_path(entry.filename);
    std::error_code ec;
    if (!fs::is_directory(folder, ec)) return support::err("Model directory not found: " + folder.string());
    return engines().load_sherpa(entry, folder);
}

// load_engine_for; `released` tells whether other engines were unloaded before the outcome.
support::Status load_engine(const ModelInfo& entry, bool& released) {
    released = false;
    const std::string_view engine = entry.engine;
    const EngineCalls calls = engines();
    if (engine == ENGINE_APPLE) {
        released = true;
        whisper_engine::unload_model();
        calls.unload_sherpa();
        calls.unload_gemma();
        return {};
    }
    if (engine == ENGINE_WHISPER) {
        auto path = downloaded_model_path(entry.filename);
        if (!path) return support::err("Model not downloaded yet");
        released = true;
        calls.unload_sherpa();
        calls.unload_gemma();
        LoadNote note(entry.id);
        return whisper_engine::load_model(*path);
    }
    if (is_sherpa_engine(engine)) {
        released = true;
        whisper_engine::unload_model();
        calls.unload_gemma();
        LoadNote note(entry.id);
        return load_sherpa(entry);
    }
    if (engine == ENGINE_LITERT_LM) {
        released = true;
        whisper_engine::unload_model();
        calls.unload_sherpa();
        return calls.load_gemma(entry.id);
    }
    return support::err("Unsupported model engine: " + std::string(engine));
}

// A load nobody chose: the model the last run ended while loading stays unloaded.
support::Status load_unasked(const ModelInfo& entry) {
    if (auto refused = refuse_interrupted(entry, Asker::nobody)) return *refused;
    return load_engine_for(entry);
}

// A selection that failed after releasing engines would leave dictation with nothing resident
// while "active_model.txt" still names the previous model: bring that model back once.
void restore_recorded_model(std::string_view failed_id) {
    const std::string recorded = get_active_model_id();
    if (recorded == failed_id) return;  // it just failed; a second try would fail the same way
    const ModelInfo* entry = find_speech_model(recorded);
    if (!entry || !is_model_info_downloaded(*entry)) return;
    if (auto loaded = load_unasked(*entry); !loaded)
        log_line("model_manager: could not restore " + recorded + " after the failed selection of " +
                 std::string(failed_id) + ": " + loaded.error());
}

}  // namespace

bool is_cache_artifact_name(std::string_view entry_name, std::string_view file_name) {
    if (!is_valid_utf8(entry_name) || entry_name.size() <= file_name.size() || !entry_name.starts_with(file_name))
        return false;
    const char next = entry_name[file_name.size()];
    return next == '_' || next == '.';
}

support::Status load_engine_for(const ModelInfo& entry) {
    bool released = false;
    return load_engine(entry, released);
}

void remember_interrupted_load() {
    std::vector<InterruptedLoad> noted_loads;
    const std::string noted = read_setting_file(LOADING_MODEL_FILE).value_or("");
    for (size_t start = 0; start < noted.size();) {
        size_t end = noted.find('\n', start);
        if (end == std::string::npos) end = noted.size();
        const std::string id = canonical_model_id(support::trim(std::string_view(noted).substr(start, end - start)));
        start = end + 1;
        const ModelInfo* entry = find_speech_model(id);
        if (!entry || std::any_of(noted_loads.begin(), noted_loads.end(),
                                  [&](const InterruptedLoad& load) { return load.id == entry->id; }))
            continue;
        log_line("model_manager: the last run ended while loading " + std::string(entry->id) +
                 "; it is not loaded again until chosen");
        noted_loads.push_back(InterruptedLoad{std::string(entry->id)});
    }
    std::lock_guard<std::mutex> lock(INTERRUPTED_MUTEX);
    INTERRUPTED_LOADS = std::move(noted_loads);
}

support::Status select_model(std::string_view raw_id, platform::Shell* app, Selection who) {
    auto gate = SELECT_GATE.lock_silently();
    const std::string id = canonical_model_id(raw_id);
    const ModelInfo* entry = find_speech_model(id);
    if (!entry) return support::err("Unknown model ID");
    if (!is_model_info_downloaded(*entry)) return support::err("Model not downloaded yet");
    if (auto refused = refuse_interrupted(*entry, who == Selection::automatic ? Asker::page : Asker::user))
        return *refused;
    bool released = false;
    if (auto loaded = load_engine(*entry, released); !loaded) {
        if (released) restore_recorded_model(id);
        return loaded;
    }
    forget_interrupted(id);  // it loaded: nothing of it left to refuse, now or at the next start
    set_active_model_id(id);
    log_line("model_manager: selected model: " + id + " (" + std::string(entry->filename) + ")");
    emit(app, "model-changed", id);
    return {};
}

support::Status delete_model(std::string_view raw_id, platform::Shell* app) {
    auto gate = SELECT_GATE.lock_silently();
    const std::string id = canonical_model_id(raw_id);
    const ModelInfo* entry = find_speech_model(id);
    if (!entry) return support::err("Unknown model ID");

    const ModelInfo* active_entry = find_speech_model(get_active_model_id());
    const bool was_active = active_entry && active_entry->filename == entry->filename;

    const fs::path artifact = model_path(entry->filename);
    if (!metadata_readable(artifact)) {
        log_line("model_manager: delete requested but no file existed for " + id);
    } else {
        if (auto ec = remove_artifact(artifact)) return support::err("Delete failed: " + ec.message());
        log_line("model_manager: deleted " + artifact.string());
    }
    forget_interrupted(id);  // nothing of it is left to load unasked

    uint64_t reclaimed = 0;
    {
        const fs::path dir = models_dir_path();  // a missing folder holds nothing to reclaim
        std::error_code ec;
        for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
            const std::string name = it->path().filename().string();
            uint64_t size = 0;
            if (is_staging_name(name, entry->filename)) {
                // What a killed extraction left; one that still runs holds its folder.
                auto removed = support::remove_unowned_temporary(it->path());
                if (!removed) continue;
                size = *removed;
            } else {
                if (!is_cache_artifact_name(name, entry->filename)) continue;
                size = path_size(it->path());
                if (remove_artifact(it->path())) continue;
            }
            log_line("model_manager: removed cache artifact " + name + " (" + std::to_string(size) + " bytes)");
            reclaimed += size;
        }
        std::string cache_name = id;
        for (size_t at = cache_name.find('/'); at != std::string::npos; at = cache_name.find('/', at + 2))
            cache_name.replace(at, 1, "--");
        const fs::path runtime_cache = dir / ".litert-lm" / "models" / cache_name;
        if (fs::exists(fs::symlink_status(runtime_cache, ec))) {
            const uint64_t size = path_size(runtime_cache);
            std::error_code removed;
            fs::remove_all(runtime_cache, removed);
            if (!removed) reclaimed += size;
        }
    }
    if (reclaimed > 0)
        log_line("model_manager: reclaimed " + std::to_string(reclaimed) + " bytes of runtime cache for " + id);

    if (was_active) {
        const EngineCalls calls = engines();
        whisper_engine::unload_model();
        calls.unload_sherpa();
        calls.unload_gemma();
        clear_active_model_id();
        std::string next = get_active_model_id();
        const ModelInfo* next_entry = find_speech_model(next);
        if (next_entry && is_model_info_downloaded(*next_entry)) {
            if (auto loaded = load_unasked(*next_entry); !loaded) {
                log_line("model_manager: could not load " + next + " after deleting " + id + ": " + loaded.error());
                // Nothing of it is resident: dictation falls back to the system recogniser, and the
                // file and the page say so, as when no other model is downloaded.
                next = std::string(SYSTEM_SPEECH_MODEL_ID);
                set_active_model_id(next);
            }
        } else {
            log_line("model_manager: nothing loadable remains after deleting " + id);
        }
        emit(app, "model-changed", next);
    }
    return {};
}

support::Status select_formatting_model(std::string_view id, platform::Shell* app) {
    if (id == BUILTIN_CLEANUP_MODEL_ID) {
        set_active_formatting_model_id(id);
        if (auto loaded = formatting_engine::load_formatting_model(BUILTIN_CLEANUP_FILENAME); !loaded) return loaded;
        emit(app, "formatting-model-changed", id);
        return {};
    }
    const ModelInfo* entry = find_formatting_model(id);
    if (!entry) return support::err("Unknown formatting model ID");
    auto path = downloaded_model_path(entry->filename);
    if (!path) return support::err("Formatting model not downloaded yet");
    if (auto loaded = formatting_engine::load_model(path->string()); !loaded) {
        // The page shows a fixed notice; what is missing (the server program, say) is told here.
        log_line("model_manager: could not select formatting model " + std::string(id) + ": " + loaded.error());
        return loaded;
    }
    set_active_formatting_model_id(id);
    log_line("model_manager: selected formatting model: " + std::string(id) + " (" + std::string(entry->filename) +
             ")");
    emit(app, "formatting-model-changed", id);
    return {};
}

support::Status delete_formatting_model(std::string_view id) {
    const ModelInfo* entry = find_formatting_model(id);
    if (!entry) return support::err("Unknown formatting model ID");
    const fs::path path = model_path(entry->filename);
    if (metadata_readable(path)) {
        std::error_code ec;
        fs::remove(path, ec);
        if (ec) return support::err("Delete failed: " + ec.message());
        log_line("model_manager: deleted formatting model " + std::string(entry->filename));
    }
    if (get_active_formatting_model_id() == id) {
        formatting_engine::unload_model();
        clear_active_formatting_model_id();
    } else if (formatting_engine::loading_model_path() == support::to_utf8(support::to_u32(path.string()))) {
        formatting_engine::unload_model();  // its server is still starting on the deleted file
    }
    return {};
}

support::Status activate_apple_formatting(platform::Shell* app) {
    if (auto loaded = formatting_engine::load_formatting_model(BUILTIN_CLEANUP_FILENAME); !loaded) return loaded;
    emit(app, "formatting-model-changed", BUILTIN_CLEANUP_MODEL_ID);
    return {};
}

}  // namespace voxtrel::model_manager
