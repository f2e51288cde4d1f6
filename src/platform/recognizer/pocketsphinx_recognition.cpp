// PocketSphinx (Debian's pocketsphinx-en-us model, general US English language model): the one
// on-device recogniser of this platform. Nothing has to be granted: it counts as authorized
// when the model files are installed.
#include <sphinxbase/err.h>
#include <pocketsphinx.h>

#include <malloc.h>

#include <condition_variable>
#include <exception>
#include <filesystem>
#include <mutex>
#include <utility>

#include "platform/recognizer/recognizer.h"
#include "platform/recognizer/resampler.h"
#include "support/log.h"
#include "support/runtime.h"

namespace voxtrel::platform {
namespace {

constexpr uint32_t kModelRate = 16000;
constexpr size_t kPartialEvery = kModelRate / 4;  // samples between two partial results

struct ModelFiles {
    std::string hmm, dict, lm;
    bool present() const {
        std::error_code ec;
        return std::filesystem::is_regular_file(hmm + "/mdef", ec) && std::filesystem::is_regular_file(dict, ec) &&
               std::filesystem::is_regular_file(lm, ec);
    }
};

// One decoder with its configuration.
class Decoder {
public:
    static support::Result<std::unique_ptr<Decoder>> create(const ModelFiles& files) {
        static std::once_flag quiet;
        std::call_once(quiet, [] { err_set_logfp(nullptr); });  // the library logs every setting
        cmd_ln_t* config = cmd_ln_init(nullptr, ps_args(), TRUE, "-hmm", files.hmm.c_str(), "-dict", files.dict.c_str(),
                                       "-lm", files.lm.c_str(), "-samprate", "16000", "-logfn", "/dev/null", nullptr);
        if (!config) return support::err("The speech recognition model settings were rejected.");
        ps_decoder_t* ps = ps_init(config);
        if (!ps) {
            cmd_ln_free_r(config);
            return support::err("The speech recognition model could not be loaded.");
        }
        return std::unique_ptr<Decoder>(new Decoder(config, ps));
    }
    ~Decoder() {
        ps_free(ps_);
        cmd_ln_free_r(config_);
    }
    ps_decoder_t* get() { return ps_; }

private:
    Decoder(cmd_ln_t* config, ps_decoder_t* ps) : config_(config), ps_(ps) {}
    cmd_ln_t* config_;
    ps_decoder_t* ps_;
};

// A decoder carries what it learnt from one utterance into the next: the cepstral mean, the
// front end's noise estimate (which also drives its silence detection) and the acoustic model's
// fast-match short-lists, which are seeded from the last frame heard. Only the first two can be
// put back through the library's interface, so every recognition gets a decoder that has heard
// nothing yet. Loading one takes a quarter to half a second; the pool keeps one ready, and a
// finished recognition loads the next on its own thread, after it has delivered its text.
class DecoderPool {
public:
    explicit DecoderPool(ModelFiles files) : files_(std::move(files)) {}
    const ModelFiles& files() const { return files_; }

    support::Result<std::unique_ptr<Decoder>> acquire() {
        {
            std::unique_lock<std::mutex> l(mutex_);
            // One being built is nearly ready: cheaper than loading a second one beside it.
            built_.wait(l, [&] { return !building_; });
            if (spare_) return std::move(spare_);
        }
        return Decoder::create(files_);
    }
    // A finished recognition replaces its decoder: claim() before its text goes out (true when
    // this caller is to build the spare), build() after its decoder was freed. A recognition
    // started in between waits for that spare rather than loading a second model beside it.
    bool claim() {
        std::lock_guard<std::mutex> l(mutex_);
        if (spare_ || building_) return false;
        building_ = true;
        return true;
    }
    void build() {
        std::unique_ptr<Decoder> made;
        try {
            if (auto created = Decoder::create(files_)) made = std::move(created.value());
        } catch (const std::exception&) {
            // out of memory: the next recognition loads its own and reports what it finds
        }
        std::lock_guard<std::mutex> l(mutex_);
        building_ = false;
        spare_ = std::move(made);
        built_.notify_all();
    }

private:
    ModelFiles files_;
    std::mutex mutex_;
    std::condition_variable built_;
    bool building_ = false;
    std::unique_ptr<Decoder> spare_;
};

std::string hypothesis(ps_decoder_t* ps) {
    int32 score = 0;
    const char* hyp = ps_get_hyp(ps, &score);
    return hyp ? std::string(hyp) : std::string();
}

// Drains the request, resamples, decodes and delivers partial results. Answers the event that
// ends the recognition (the final result or an error), none when it was cancelled.
std::optional<RecognitionEvent> decode_utterance(ps_decoder_t* ps, AudioBufferRequest& request,
                                                 const RecognitionHandler& handler) {
    auto failure = [](std::string text) { return RecognitionEvent{std::nullopt, std::move(text)}; };
    if (ps_start_utt(ps) < 0) return failure("Speech recognition could not start an utterance.");
    try {
        std::optional<Resampler> resampler;
        std::vector<AudioBlock> blocks;
        std::vector<int16_t> pcm;
        size_t since_partial = 0;
        std::string last_partial;
        auto decode = [&]() -> bool {
            if (pcm.empty()) return true;
            int rc = ps_process_raw(ps, pcm.data(), pcm.size(), FALSE, FALSE);
            since_partial += pcm.size();
            pcm.clear();
            return rc >= 0;
        };
        for (;;) {
            blocks.clear();
            auto state = request.take(blocks);
            if (state == AudioBufferRequest::State::cancelled) return std::nullopt;
            if (state == AudioBufferRequest::State::ended) {
                if (resampler) resampler->flush(pcm);
                if (!decode()) return failure("Speech recognition could not decode the audio.");
                ps_end_utt(ps);
                return RecognitionEvent{RecognitionResult{hypothesis(ps), true}, std::nullopt};
            }
            for (const AudioBlock& block : blocks) {
                if (!resampler || resampler->input_rate() != block.sample_rate) {
                    if (resampler) resampler->flush(pcm);
                    resampler.emplace(block.sample_rate, kModelRate);
                }
                resampler->process(block.samples, pcm);
            }
            if (!decode()) return failure("Speech recognition could not decode the audio.");
            if (request.report_partial_results && since_partial >= kPartialEvery) {
                since_partial = 0;
                std::string partial = hypothesis(ps);
                if (!partial.empty() && partial != last_partial && !request.cancelled()) {
                    last_partial = partial;
                    handler(RecognitionEvent{RecognitionResult{partial, false}, std::nullopt});
                }
            }
        }
    } catch (const std::exception& e) {
        return failure(std::string("Speech recognition failed: ") + e.what());
    }
}

// The task's thread. Its decoder serves this one recognition and is then replaced.
void recognise(const std::shared_ptr<DecoderPool>& pool, std::unique_ptr<Decoder> decoder,
               const std::shared_ptr<AudioBufferRequest>& request, const RecognitionHandler& handler) {
    auto last = decode_utterance(decoder->get(), *request, handler);
    bool replace = pool->claim();
    std::exception_ptr fault;  // whatever the handler does, the waiting recognitions get their spare
    try {
        if (last && !request->cancelled()) handler(*last);
    } catch (...) {
        fault = std::current_exception();
    }
    // Freed before the next one is loaded: one model's memory at a time. A model is some 50 MB
    // of small blocks, loaded again on another thread and so into another of the allocator's
    // arenas: without handing the freed pages back, every arena that ever held one keeps its size.
    decoder.reset();
    malloc_trim(0);
    if (replace) {
        pool->build();
        malloc_trim(0);  // what the loading used and let go
    }
    if (fault) std::rethrow_exception(fault);
}

class PocketSphinxTask : public RecognitionTask {
public:
    explicit PocketSphinxTask(std::shared_ptr<AudioBufferRequest> request) : request_(std::move(request)) {}
    void cancel() override { request_->cancel(); }

private:
    std::shared_ptr<AudioBufferRequest> request_;
};

class PocketSphinxRecognizer : public SpeechRecognizer {
public:
    explicit PocketSphinxRecognizer(std::shared_ptr<DecoderPool> pool) : pool_(std::move(pool)) {}
    bool is_available() override { return pool_->files().present(); }
    bool supports_on_device_recognition() override { return true; }

    support::Result<std::unique_ptr<RecognitionTask>> start_task(std::shared_ptr<AudioBufferRequest> request,
                                                                 RecognitionHandler handler) override {
        if (!request) return support::err("No recognition request was given.");
        if (!is_available()) return support::err("The speech recognition model is not installed.");
        if (!request->contextual_strings.empty()) {
            static std::once_flag noted;
            std::call_once(noted, [] {
                support::log_line("recognizer: PocketSphinx cannot favour custom vocabulary; ignoring it");
            });
        }
        auto decoder = pool_->acquire();
        if (!decoder) return support::err(decoder.error());
        // The thread owns the decoder; shared_ptr because a job must be copyable.
        auto owned = std::make_shared<std::unique_ptr<Decoder>>(std::move(decoder.value()));
        auto pool = pool_;
        bool started = support::spawn_guarded("recognizer", [pool, owned, request, handler = std::move(handler)] {
            recognise(pool, std::move(*owned), request, handler);
        });
        if (!started) return support::err("The speech recognition thread could not be started.");
        return std::unique_ptr<RecognitionTask>(new PocketSphinxTask(std::move(request)));
    }

private:
    std::shared_ptr<DecoderPool> pool_;
};

class PocketSphinxRecognition : public SpeechRecognition {
public:
    explicit PocketSphinxRecognition(const std::string& model_dir)
        : pool_(std::make_shared<DecoderPool>(ModelFiles{model_dir + "/en-us/en-us",
                                                         model_dir + "/en-us/cmudict-en-us.dict",
                                                         model_dir + "/en-us/en-us.lm.bin"})) {}

    bool can_request_authorization() override { return pool_->files().present(); }
    int32_t authorization_status() override {
        return pool_->files().present() ? kSpeechAuthorized : kSpeechNotDetermined;
    }
    void request_authorization(std::function<void(int32_t)> completion) override { completion(authorization_status()); }
    std::unique_ptr<SpeechRecognizer> recognizer(const std::string& locale) override {
        if (locale != "en-US" && locale != "en_US") return nullptr;  // the model is US English only
        return std::make_unique<PocketSphinxRecognizer>(pool_);
    }

private:
    std::shared_ptr<DecoderPool> pool_;
};

}  // namespace

std::shared_ptr<SpeechRecognition> make_pocketsphinx_recognition(std::string model_dir) {
    return std::make_shared<PocketSphinxRecognition>(model_dir);
}

}  // namespace voxtrel::platform
