#pragma once
// Fetching model artifacts into the models folder: speech models (files, or ONNX archives that
// are unpacked) and cleanup models, with progress events, cancellation marks and size checks.
//
// A download streams into a temporary next to its destination (file name + ".tmp", archives
// + ".tar.bz2.tmp") and is never resumed. One download of a temporary runs at a time: a second
// one is refused while the first runs, in this process or (by the temporary's lock) in another.
// What a killed download left there is removed first, a link as a link, and the temporary is then
// created anew and exclusively.
#include <cstdint>
#include <optional>
#include <string_view>

#include "support/result.h"

namespace voxtrel::platform {
class Shell;
}

namespace voxtrel::model_manager {

// Progress goes out as "model-download-progress" / "formatting-model-download-progress" through
// `app` (may be null: nothing is emitted); failures only as the returned text.
support::Status download_model(platform::Shell* app, std::string_view id);
support::Status download_formatting_model(platform::Shell* app, std::string_view id);

// At start: removes what killed downloads and extractions left in the models folder (download
// temporaries and staging folders, by the names they are made under) that no running process
// holds; each removal is logged.
void remove_download_leftovers();
// Whether `name` is a staging folder that the extraction of the model folder `folder` makes.
bool is_staging_name(std::string_view name, std::string_view folder);

// Leaves a cancellation mark that the running download of `id` notices within a watch of its
// transfer (http_client.h), data or not; the next download of that id clears a mark nobody took.
void cancel_model_download(std::string_view id);
bool take_download_cancel(std::string_view id);  // true when a mark was there (it is removed)
void clear_download_cancel(std::string_view id);

// The size rule at the end of a body: the declared length exactly, and at least half the
// catalogue size (an error page served with status 200 is small). A body, or a declared length,
// past twice the catalogue size is refused while it arrives.
support::Status verify_download_size(uint64_t received, std::optional<uint64_t> declared, uint64_t expected,
                                     std::string_view name);

}  // namespace voxtrel::model_manager
