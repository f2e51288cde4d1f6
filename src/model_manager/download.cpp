/*
 * Downloads speech and cleanup models into the models folder. Both download functions resolve a
 * catalogue entry, claim its temporary path in a process-wide set, and hand a Transfer to receive.
 * receive streams the HTTP body into a private temporary file with size limits, cancellation and
 * throttled progress events, and the result is then renamed or unpacked into place. Cancellation
 * is a set of ids that cancel_model_download marks and the running transfer consumes. Leftovers
 * from killed runs are removed by name through remove_download_leftovers and per run through
 * clear_stale_temporary.
 */
#include "model_manager/download.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <exception>
#include <filesystem>
#include <mutex>
#include <set>
#include <string>

#include "model_manager/catalogue.h"
#include "model_manager/download_urls.h"
#include "model_manager/engines.h"
#include "model_manager/extraction.h"
#include "model_manager/http_client.h"
#include "model_manager/models_folder.h"
#include "platform/shell/shell.h"
#include "support/http_status.h"
#include "support/leftovers.h"
#include "support/log.h"
#include "support/private_files.h"
#include "support/runtime.h"

namespace fs = std::filesystem;

namespace voxtrel::model_manager {
namespace {

// One progress event per more than this many new bytes (plus the final one).
constexpr uint64_t kProgressStep = 512'000;

// Guards CANCELLED_DOWNLOADS and is held only for one insert or erase.
std::mutex CANCELLED_MUTEX;
std::optional<std::set<std::string>> CANCELLED_DOWNLOADS;  // made at the first cancellation

// Temporaries of the downloads that run now: two downloads of one model would write into the
// same file, and the one that ends first would rename the other's half into place.
std::mutex RUNNING_MUTEX;
std::set<std::string> RUNNING_TEMPORARIES;

// Scope guard for one entry in RUNNING_TEMPORARIES: claim refuses a path that another download in
// this process holds, and the destructor releases the path on every return, including early
// errors.
class RunningDownload {
public:
    bool claim(const fs::path& temporary) {
        std::lock_guard<std::mutex> lock(RUNNING_MUTEX);
        if (!RUNNING_TEMPORARIES.insert(temporary.string()).second) return false;
        claimed_ = temporary.string();
        return true;
    }
    ~RunningDownload() {
        if (claimed_.empty()) return;
        std::lock_guard<std::mutex> lock(RUNNING_MUTEX);
        RUNNING_TEMPORARIES.erase(claimed_);
    }

private:
    // Empty until a claim succeeds, so a failed claim never erases another download's entry.
    std::string claimed_;
};

std::string errno_text() { return std::strerror(errno); }

void emit_progress(platform::Shell* app, const std::string& event, const DownloadProgress& progress) {
    if (app) app->emit(event, to_json(progress));
}

// How one download streams its body; the speech and the cleanup download differ only here.
struct Transfer {
    platform::Shell* app;
    std::string url;
    fs::path temporary;
    std::string id;  // cancellation marks and progress events
    std::string progress_event;
    std::string file_name;
    // The upper cap (twice this figure) and the lower check in verify_download_size (half of it)
    // both derive from this value.
    uint64_t catalogue_size;
    bool speech;  // the wording of a bad status
};

// A body past this many times the catalogue size is no model of ours (an endless body would fill
// the disk); real files differ from the catalogue figure by far less.
constexpr uint64_t kLargestDownloadFactor = 2;

// `what`: "the server declared N bytes" or "more than N bytes arrived".
std::string implausibly_large(const Transfer& transfer, const std::string& what) {
    return "Downloaded file for " + transfer.file_name + " is implausibly large (" + what + ", expected roughly " +
           std::to_string(transfer.catalogue_size) + "). The server sent something other than the model.";
}

// `total` is the size that progress events report: the server's declared length, or else the
// catalogue size.
struct Received {
    uint64_t bytes = 0;
    uint64_t total = 0;
};

// Request, body into the temporary, size rule, close. Every failure after the temporary was
// created removes it.
support::Result<Received> receive(const Transfer& transfer) {
    auto client = download_client();
    if (!client) return support::err(client.error());

    int fd = -1;
    Received received;
    uint64_t last_emitted = 0;
    std::optional<uint64_t> declared;
    const char* temporary = transfer.temporary.c_str();

    GetHandlers handlers;
    handlers.on_head = [&](const ResponseHead& head) -> support::Status {
        declared = head.declared;
        // Refused before any file exists; e.g. for a 100 MB catalogue entry the cap is 200 MB, so
        // a declared 250 MB body stops here.
        if (declared && *declared > transfer.catalogue_size * kLargestDownloadFactor)
            return support::err(
                implausibly_large(transfer, "the server declared " + std::to_string(*declared) + " bytes"));
        received.total = declared.value_or(transfer.catalogue_size);
        // What a killed download left goes first; a link there is removed, never written through,
        // and the file is then made anew, so nothing that another name shares is cut short.
        if (auto cleared = support::clear_stale_temporary(transfer.temporary); !cleared)
            return support::err("Create file failed: " + cleared.error());
        fd = support::create_private_file(transfer.temporary);
        if (fd < 0) return support::err("Create file failed: " + errno_text());
        // Held until the file is closed: a later start removes only temporaries nobody holds.
        if (!support::claim_temporary(fd)) {
            ::close(fd);
            fd = -1;
            return support::err("Create file failed: another process is writing " + transfer.temporary.string());
        }
        return {};
    };
    handlers.on_piece = [&](std::string_view piece, std::string& error) {
        // Cancellation is polled on every piece. Taking the mark consumes it, so a later download
        // of the same id starts unmarked.
        if (take_download_cancel(transfer.id)) return PieceAnswer::cancelled;
        const uint64_t length = piece.size();
        // Checked before writing, so the file never grows past the cap.
        if (received.bytes + length > transfer.catalogue_size * kLargestDownloadFactor) {
            error = implausibly_large(
                transfer,
                "more than " + std::to_string(transfer.catalogue_size * kLargestDownloadFactor) + " bytes arrived");
            return PieceAnswer::refused;
        }
        while (!piece.empty()) {
            // Loops because write may store only part of the piece. An interrupted write is
            // retried, and a zero return counts as failure so the loop cannot spin.
            const ssize_t written = ::write(fd, piece.data(), piece.size());
            if (written < 0 && errno == EINTR) continue;
            if (written <= 0) {
                error = written < 0 ? errno_text() : "the file accepted no bytes";
                return PieceAnswer::write_failed;
            }
            piece.remove_prefix(static_cast<size_t>(written));
        }
        received.bytes += length;
        // With 300000-byte pieces the first event comes at 600000 bytes and the next at 1200000,
        // because each event needs more than 512000 new bytes since the last one.
        if (received.bytes - last_emitted > kProgressStep) {
            last_emitted = received.bytes;
            emit_progress(transfer.app, transfer.progress_event, {transfer.id, received.bytes, received.total, false});
        }
        return PieceAnswer::keep_going;
    };
    handlers.cancelled = [&] { return take_download_cancel(transfer.id); };

    const GetResult result = http_get(*client, transfer.url, handlers);
    // Closes the descriptor if it is still open and removes the temporary, for the ends where this
    // transfer created the file.
    auto discard = [&](std::string text) -> support::Error {
        if (fd >= 0) ::close(fd);
        ::unlink(temporary);
        return support::err(std::move(text));
    };
    switch (result.end) {
        // The first three ends return without unlinking; for a refused head this leaves in place a
        // temporary that another process is writing.
        case GetEnd::no_response:
            return support::err("Download failed: " + result.error);
        case GetEnd::bad_status:
            return support::err(transfer.speech
                                    ? "Download failed (HTTP " + support::http_status_text(result.status) + ")"
                                    : "HTTP " + support::http_status_text(result.status));
        case GetEnd::head_refused:
            return support::err(result.error);
        case GetEnd::cancelled:
            support::log_line("model_manager: download cancelled for " + transfer.id);
            return discard("Download cancelled.");
        case GetEnd::transport_error:
            return discard("Download chunk error: " + result.error);
        case GetEnd::write_failed:
            return discard("Write error: " + result.error);
        case GetEnd::refused:
            return discard(result.error);
        case GetEnd::complete:
            break;
    }
    // Runs only on a complete body; the exact declared length and the half-size floor must both
    // hold before the file is kept.
    if (auto size = verify_download_size(received.bytes, declared, transfer.catalogue_size, transfer.file_name); !size)
        return discard(size.error());
    // Writes go straight to the file, so closing it is where a late write error shows.
    const int closed = ::close(fd);
    // Reset before the check so discard does not close the descriptor a second time.
    fd = -1;
    if (closed != 0) return discard("Flush error: " + errno_text());
    return received;
}

support::Status rename_into_place(const fs::path& temporary, const fs::path& destination) {
    if (::rename(temporary.c_str(), destination.c_str()) == 0) return {};
    // The error text is built before unlink, because unlink may change errno.
    std::string error = "Rename error: " + errno_text();
    ::unlink(temporary.c_str());
    return support::err(std::move(error));
}

// Unpacks on the blocking pool and waits; the archive is gone afterwards either way.
// The page shows the error; the log keeps it beside the "downloading" line.
support::Status log_failure(const std::string& file_name, support::Status failed) {
    support::log_line("model_manager: download of " + file_name + " failed: " + failed.error());
    return failed;
}

support::Status unpack(const fs::path& archive, const fs::path& destination, const ModelInfo& entry) {
    support::Status extracted;
    try {
        // get waits for the task and rethrows anything it threw; the handlers below remove the
        // archive and turn that into an error.
        support::spawn_blocking([&] {
            extracted =
                extract_model_archive(archive, destination.parent_path(), destination, entry.engine, entry.size_bytes);
        }).get();
    } catch (const std::exception& e) {
        ::unlink(archive.c_str());
        return support::err(std::string("Archive extraction task failed: ") + e.what());
    } catch (...) {
        ::unlink(archive.c_str());
        return support::err("Archive extraction task failed: unknown failure");
    }
    // A failed extraction also removes the archive.
    if (!extracted) ::unlink(archive.c_str());
    return extracted;
}

}  // namespace

support::Status download_model(platform::Shell* app, std::string_view requested) {
    // Legacy ids are mapped first, so the cancellation marks, progress events and catalogue lookup
    // all use the canonical id.
    const std::string id = canonical_model_id(requested);
    const ModelInfo* entry = find_speech_model(id);
    if (!entry) return support::err("Unknown model ID");
    const std::string label(entry->label);
    const std::string file_name(entry->filename);
    const std::string url = model_download_url(*entry);
    // The URL suffix decides the path: a .tar.bz2 archive gets its own temporary name and is
    // unpacked, anything else is renamed into place.
    const bool archive = url.ends_with(".tar.bz2");
    const fs::path temporary = model_path(file_name + (archive ? ".tar.bz2.tmp" : ".tmp"));

    // Claimed before every other check, so a second request for the same model is turned away even
    // while the first is still checking the runtime or the disk.
    RunningDownload running;
    if (!running.claim(temporary)) return support::err(label + " is already downloading.");
    // A cancel mark left from an earlier run is dropped so it cannot stop this one.
    clear_download_cancel(id);

    if (entry->engine == ENGINE_LITERT_LM) {
        if (auto runtime = engines().ensure_gemma_runtime(); !runtime)
            return support::err(label + " needs the LiteRT-LM runtime before it can be downloaded. " + runtime.error());
    }
    if (entry->download_url.empty())
        return support::err(label + " does not have a downloadable local artifact wired yet");

    // An existing model ends at once with a finished progress event. Its size is read from disk,
    // or taken from the catalogue figure if stat fails.
    if (is_model_info_downloaded(*entry)) {
        const fs::path path = downloaded_model_path(file_name).value_or(model_path(file_name));
        struct stat st {};
        const uint64_t size = ::stat(path.c_str(), &st) == 0 ? static_cast<uint64_t>(st.st_size) : entry->size_bytes;
        support::log_line("model_manager: download skipped, model already exists: " + path.string());
        emit_progress(app, "model-download-progress", {id, size, size, true});
        return {};
    }

    const fs::path destination = model_path(file_name);
    // models_dir must succeed before the transfer starts; its error is logged and returned.
    if (auto dir = models_dir(); !dir) return log_failure(file_name, support::err(dir.error()));
    support::log_line("model_manager: downloading " + file_name + " from " + url);
    auto received =
        receive({app, url, temporary, id, "model-download-progress", file_name, entry->size_bytes, /*speech=*/true});
    if (!received) return log_failure(file_name, support::err(received.error()));
    if (auto placed = archive ? unpack(temporary, destination, *entry) : rename_into_place(temporary, destination);
        !placed)
        return log_failure(file_name, placed);

    support::log_line("model_manager: download complete: " + file_name + " (" + std::to_string(received->bytes) +
                      " bytes)");
    // The final event carries done=true with the byte counts of this transfer.
    emit_progress(app, "model-download-progress", {id, received->bytes, received->total, true});
    return {};
}

support::Status download_formatting_model(platform::Shell* app, std::string_view requested) {
    const std::string id(requested);
    const ModelInfo* entry = find_formatting_model(id);
    if (!entry) return support::err("Unknown formatting model ID");
    const std::string file_name(entry->filename);
    const fs::path destination = model_path(file_name);
    const fs::path temporary = model_path(file_name + ".tmp");

    RunningDownload running;
    if (!running.claim(temporary)) return support::err(std::string(entry->label) + " is already downloading.");
    clear_download_cancel(id);
    // The built-in cleanup entry has nothing to fetch and succeeds here, after the claim.
    if (id == BUILTIN_CLEANUP_MODEL_ID) return {};

    // The cleanup URL comes from formatting_model_download_url, because catalogue cleanup entries
    // have no compiled URL.
    const std::string url = formatting_model_download_url(*entry);
    if (auto dir = models_dir(); !dir) return log_failure(file_name, support::err(dir.error()));
    support::log_line("model_manager: downloading formatting model " + file_name + " from " + url);
    auto received = receive({app, url, temporary, id, "formatting-model-download-progress", file_name,
                             entry->size_bytes, /*speech=*/false});
    if (!received) return log_failure(file_name, support::err(received.error()));
    if (auto placed = rename_into_place(temporary, destination); !placed) return log_failure(file_name, placed);

    support::log_line("model_manager: formatting model download complete: " + file_name + " (" +
                      std::to_string(received->bytes) + " bytes)");
    emit_progress(app, "formatting-model-download-progress", {id, received->bytes, received->total, true});
    return {};
}

bool is_staging_name(std::string_view name, std::string_view folder) {
    // A staging name is the prefix, the folder name, a dash and six more characters of any kind.
    // For folder "abc" that is 19 characters: ".staging-abc-" followed by six.
    constexpr std::string_view prefix = ".staging-";
    return name.size() == prefix.size() + folder.size() + 7 && name.starts_with(prefix) &&
           name.substr(prefix.size(), folder.size()) == folder && name[prefix.size() + folder.size()] == '-';
}

void remove_download_leftovers() {
    const fs::path dir = models_dir_path();  // a missing folder holds no leftovers
    // Only names derived from catalogue filenames are touched, so unrelated files in the folder
    // are never removed.
    auto ours = [](std::string_view name) {
        for (const auto& entry : SPEECH_MODELS) {
            const std::string file(entry.filename);
            if (name == file + ".tmp" || name == file + ".tar.bz2.tmp" || is_staging_name(name, file)) return true;
        }
        for (const auto& entry : FORMATTING_MODELS)
            if (name == std::string(entry.filename) + ".tmp") return true;
        return false;
    };
    std::error_code ec;
    // The error-code iterator stops quietly on a missing folder or a read error instead of
    // throwing.
    for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
        const std::string name = it->path().filename().string();
        if (!ours(name)) continue;
        // A byte count comes back only for a removed file, and only that case is logged.
        if (auto bytes = support::remove_unowned_temporary(it->path()))
            support::log_line("model_manager: removed leftover " + name + " (" + std::to_string(*bytes) + " bytes)");
    }
}

void cancel_model_download(std::string_view requested) {
    const std::string id = canonical_model_id(requested);
    support::log_line("model_manager: cancel requested for " + id);
    std::lock_guard<std::mutex> lock(CANCELLED_MUTEX);
    // The set is created on the first cancellation. A mark stays until the matching download takes
    // it or the next start of that id clears it.
    if (!CANCELLED_DOWNLOADS) CANCELLED_DOWNLOADS.emplace();
    CANCELLED_DOWNLOADS->insert(id);
}

bool take_download_cancel(std::string_view id) {
    std::lock_guard<std::mutex> lock(CANCELLED_MUTEX);
    return CANCELLED_DOWNLOADS && CANCELLED_DOWNLOADS->erase(std::string(id)) > 0;
}

// Same as taking the mark, with the result discarded.
void clear_download_cancel(std::string_view id) { (void)take_download_cancel(id); }

support::Status verify_download_size(uint64_t received, std::optional<uint64_t> declared, uint64_t expected,
                                     std::string_view name) {
    // A declared length must match exactly; e.g. 999 bytes received of 1000 declared is
    // incomplete.
    if (declared && received != *declared)
        return support::err("Download incomplete for " + std::string(name) + ": received " + std::to_string(received) +
                            " bytes but the server declared " + std::to_string(*declared) + ".");
    // Uses integer halving: an expected 100 rejects 49 bytes and accepts 50.
    if (received < expected / 2)
        return support::err("Downloaded file for " + std::string(name) + " is implausibly small (" +
                            std::to_string(received) + " bytes, expected roughly " + std::to_string(expected) +
                            "). The server most likely returned an error page instead of the model.");
    return {};
}

}  // namespace voxtrel::model_manager
