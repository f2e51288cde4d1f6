// PocketSphinx (Debian's pocketsphinx-en-us model, general US English language model): the one
// on-device recogniser of this platform. Nothing has to be granted: it counts as authorized
// when the model files are installed.
#include <sphinxbase/err.h>
#include <pocketsphinx.h>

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

// One decoder with its configuration. A decoder serves one utterance at a time.
class Decoder {
public:
    static support::Result<std::unique_ptr<Decoder>> create(const ModelFiles& files) {
        static std::once_flag quiet;
        std::call_once(quiet, [] { err_set_logfp(nullptr); });  // the library logs every setting
        cmd_ln_t* config = cmd_ln_init(nullptr, ps_args(), TRUE, "-hmm", files.hmm.c_str(), "-dict",
                                       files.dict.c_str(), "-lm", files.lm.c_str(), "-samprate", "16000",
                                       "-logfn", "/dev/null", nullptr);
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

// Loading a decoder takes about half a second, so one finished decoder is kept for the next
// recognition.
class DecoderPool {
public:
    explicit DecoderPool(ModelFiles files) : files_(std::move(files)) {}
    const ModelFiles& files() const { return files_; }

    support::Result<std::unique_ptr<Decoder>> acquire() {
        {
            std::lock_guard<std::mutex> l(mutex_);
            if (idle_) return std::move(idle_);
        }
        return Decoder::create(files_);
    }
    void release(std::unique_ptr<Decoder> decoder) {
        std::lock_guard<std::mutex> l(mutex_);
        if (!idle_) idle_ = std::move(decoder);
    }

private:
    ModelFiles files_;
    std::mutex mutex_;
    std::unique_ptr<Decoder> idle_;
};

std::string hypothesis(ps_decoder_t* ps) {
    int32 score = 0;
    const char* hyp = ps_get_hyp(ps, &score);
    return hyp ? std::string(hyp) : std::string();
}

// The task's thread: drains the request, resamples, decodes, reports.
void recognise(std::shared_ptr<DecoderPool> pool, std::unique_ptr<Decoder> decoder,
               std::shared_ptr<AudioBufferRequest> request, RecognitionHandler handler) {
    auto deliver = [&](RecognitionEvent event) {
        if (!request->cancelled()) handler(event);
    };
    auto fail = [&](std::string text) { deliver(RecognitionEvent{std::nullopt, std::move(text)}); };
    ps_decoder_t* ps = decoder->get();
    if (ps_start_utt(ps) < 0) {
        fail("Speech recognition could not start an utterance.");
        return;  // the decoder is in an unknown state: not reused
    }
    bool reusable = true;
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
            auto state = request->take(blocks);
            if (state == AudioBufferRequest::State::cancelled) break;
            if (state == AudioBufferRequest::State::ended) {
                if (resampler) resampler->flush(pcm);
                if (!decode()) {
                    reusable = false;
                    fail("Speech recognition could not decode the audio.");
                    break;
                }
                ps_end_utt(ps);
                deliver(RecognitionEvent{RecognitionResult{hypothesis(ps), true}, std::nullopt});
                pool->release(std::move(decoder));
                return;
            }
            for (const AudioBlock& block : blocks) {
                if (!resampler || resampler->input_rate() != block.sample_rate) {
                    if (resampler) resampler->flush(pcm);
                    resampler.emplace(block.sample_rate, kModelRate);
                }
                resampler->process(block.samples, pcm);
            }
            if (!decode()) {
                reusable = false;
                fail("Speech recognition could not decode the audio.");
                break;
            }
            if (request->report_partial_results && since_partial >= kPartialEvery) {
                since_partial = 0;
                std::string partial = hypothesis(ps);
                if (!partial.empty() && partial != last_partial) {
                    last_partial = partial;
                    deliver(RecognitionEvent{RecognitionResult{partial, false}, std::nullopt});
                }
            }
        }
    } catch (const std::exception& e) {
        reusable = false;
        fail(std::string("Speech recognition failed: ") + e.what());
    }
    // Cancelled or failed half-way: close the utterance so the decoder can serve the next one.
    if (reusable && ps_end_utt(ps) >= 0) pool->release(std::move(decoder));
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
                hotkey::debug_log("recognizer: PocketSphinx cannot favour custom vocabulary; ignoring it");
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
    void request_authorization(std::function<void(int32_t)> completion) override {
        completion(authorization_status());
    }
    std::unique_ptr<SpeechRecognizer> recognizer(const std::string& locale) override {
        if (locale != "en-US" && locale != "en_US") return nullptr;  // the model is US English only
        return std::make_unique<PocketSphinxRecognizer>(pool_);
    }

private:
    std::shared_ptr<DecoderPool> pool_;
};

}  // namespace

std::unique_ptr<SpeechRecognition> make_pocketsphinx_recognition(std::string model_dir) {
    return std::make_unique<PocketSphinxRecognition>(model_dir);
}

}  // namespace voxtrel::platform
