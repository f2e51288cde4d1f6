// PocketSphinx (Debian's pocketsphinx-en-us model, general US English language model): the one
// on-device recogniser of this platform. Nothing has to be granted: it counts as authorized
// when the model files are installed.
#include <sphinxbase/cmn.h>
#include <sphinxbase/err.h>
#include <sphinxbase/feat.h>
#include <pocketsphinx.h>

#include <malloc.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <exception>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <string_view>
#include <utility>
#include <vector>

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

constexpr const char* kSearch = "dictation";

// The pronunciation dictionary lists some 135,000 pronunciations, the language model knows some
// 73,000 words, and the search can only ever reach words the language model knows. The decoder
// gets the dictionary cut to those: the same texts, and some 14 MB less kept resident for as long
// as the app runs. The cut copy lives in an anonymous file for the loading only; should nothing
// be left of it (a dictionary and a model that do not match), the whole one is used.
class KnownWordsDictionary {
public:
    KnownWordsDictionary(const std::string& dict, ngram_model_t* lm) : path_(dict) {
        std::ifstream in(dict);
        std::string kept, line;
        while (std::getline(in, line)) {
            std::string_view word(line);
            word = word.substr(0, word.find_first_of(" \t"));
            word = word.substr(0, word.find('('));  // "read(2)" is another way to say "read"
            if (word.empty()) continue;
            if (ngram_wid(lm, std::string(word).c_str()) != ngram_unknown_wid(lm)) kept.append(line).push_back('\n');
        }
        if (kept.empty()) return;
        fd_ = memfd_create("dictionary", MFD_CLOEXEC);
        if (fd_ < 0) return;
        std::string cut = "/proc/self/fd/" + std::to_string(fd_);
        std::ofstream out(cut, std::ios::binary);
        out.write(kept.data(), std::streamsize(kept.size()));
        out.close();  // a short copy would lose words: the whole dictionary then
        if (out) path_ = cut;
    }
    ~KnownWordsDictionary() {
        if (fd_ >= 0) ::close(fd_);
    }
    KnownWordsDictionary(const KnownWordsDictionary&) = delete;
    KnownWordsDictionary& operator=(const KnownWordsDictionary&) = delete;
    const std::string& path() const { return path_; }

private:
    std::string path_;
    int fd_ = -1;
};

// One decoder with its configuration, and what an utterance starts from.
class Decoder {
public:
    static support::Result<std::unique_ptr<Decoder>> create(const ModelFiles& files) {
        static std::once_flag quiet;
        std::call_once(quiet, [] { err_set_logfp(nullptr); });  // the library logs every setting
        cmd_ln_t* config = cmd_ln_init(nullptr, ps_args(), TRUE, "-hmm", files.hmm.c_str(), "-samprate", "16000",
                                       "-logfn", "/dev/null", nullptr);
        if (!config) return support::err("The speech recognition model settings were rejected.");
        auto fail = [&](const char* message) {
            cmd_ln_free_r(config);
            return support::err(message);
        };
        // Read with the decoder's own log base, so that its scores are the ones loading it
        // through the settings would give.
        logmath_t* lmath = logmath_init(cmd_ln_float32_r(config, "-logbase"), 0, cmd_ln_boolean_r(config, "-bestpath"));
        ngram_model_t* lm = lmath ? ngram_model_read(config, files.lm.c_str(), NGRAM_AUTO, lmath) : nullptr;
        logmath_free(lmath);  // the model holds its own reference
        if (!lm) return fail("The speech recognition model could not be loaded.");
        KnownWordsDictionary dictionary(files.dict, lm);
        cmd_ln_set_str_r(config, "-dict", dictionary.path().c_str());
        ps_decoder_t* ps = ps_init(config);
        if (!ps || ps_set_lm(ps, kSearch, lm) < 0 || ps_set_search(ps, kSearch) < 0) {
            if (ps) ps_free(ps);
            ngram_model_free(lm);
            return fail("The speech recognition model could not be loaded.");
        }
        ngram_model_free(lm);  // the search holds its own reference
        return std::unique_ptr<Decoder>(new Decoder(config, ps));
    }
    ~Decoder() {
        ps_free(ps_);
        cmd_ln_free_r(config_);
    }
    ps_decoder_t* get() { return ps_; }

    // What one utterance teaches the decoder and the next would start from: the front end's
    // noise estimate (which also drives its silence detection) and the live cepstral mean. Both
    // go back to where loading the model left them: the mean of the model's settings with
    // nothing accumulated yet (cmn_live_set would seed 500 frames' worth of it instead).
    void forget_last_utterance() {
        ps_start_stream(ps_);
        if (cmn_t* cmn = cmn_of(ps_)) {
            std::copy(initial_mean_.begin(), initial_mean_.end(), cmn->cmn_mean);
            std::fill(cmn->sum, cmn->sum + cmn->veclen, mfcc_t(0));
            cmn->nframe = 0;
        }
    }

private:
    Decoder(cmd_ln_t* config, ps_decoder_t* ps) : config_(config), ps_(ps) {
        if (cmn_t* cmn = cmn_of(ps_)) initial_mean_.assign(cmn->cmn_mean, cmn->cmn_mean + cmn->veclen);
    }
    static cmn_t* cmn_of(ps_decoder_t* ps) {
        feat_t* feat = ps_get_feat(ps);
        return feat ? feat->cmn_struct : nullptr;
    }
    cmd_ln_t* config_;
    ps_decoder_t* ps_;
    std::vector<mfcc_t> initial_mean_;
};

// The process's one decoder, loaded once and lent to one recognition at a time. Loading takes
// a quarter to half a second of CPU and some 80 MB: it happens in the background as soon as the
// recogniser is wanted (prepare), or at the latest when the first recognition needs it, and
// never again. A recognition that starts while the one before it still decodes queues its audio
// and gets the decoder as soon as that one has finished decoding.
class ResidentDecoder : public std::enable_shared_from_this<ResidentDecoder> {
public:
    explicit ResidentDecoder(ModelFiles files) : files_(std::move(files)) {}
    const ModelFiles& files() const { return files_; }

    void prepare() {
        {
            std::lock_guard<std::mutex> l(mutex_);
            if (decoder_ || loading_) return;
            loading_ = true;
        }
        bool started =
            support::spawn_guarded("recognizer: loading the model", [self = shared_from_this()] { self->load(); });
        if (!started) {
            std::lock_guard<std::mutex> l(mutex_);
            loading_ = false;
            changed_.notify_all();
        }
    }

    // Waits while another recognition holds the decoder or a load runs; loads it when nobody has.
    support::Result<Decoder*> acquire() {
        std::unique_lock<std::mutex> l(mutex_);
        changed_.wait(l, [&] { return !loading_ && !busy_; });
        if (!decoder_) {
            loading_ = true;
            l.unlock();
            load();
            l.lock();
            changed_.wait(l, [&] { return !loading_ && !busy_; });
            if (!decoder_) return support::err(last_error_);
        }
        busy_ = true;
        return decoder_.get();
    }
    void release() {
        std::lock_guard<std::mutex> l(mutex_);
        busy_ = false;
        changed_.notify_all();
    }

private:
    // Called with loading_ set by this caller.
    void load() {
        std::unique_ptr<Decoder> made;
        std::string error = "The speech recognition model could not be loaded.";
        try {
            auto created = Decoder::create(files_);
            if (created) made = std::move(created.value());
            else error = created.error();
        } catch (const std::exception&) {
            // out of memory: the recognition that needs it reports the failure
        }
        malloc_trim(0);  // what the loading used and let go
        std::lock_guard<std::mutex> l(mutex_);
        loading_ = false;
        if (made) decoder_ = std::move(made);
        else last_error_ = error;
        changed_.notify_all();
    }

    ModelFiles files_;
    std::mutex mutex_;
    std::condition_variable changed_;
    bool loading_ = false;
    bool busy_ = false;
    std::unique_ptr<Decoder> decoder_;
    std::string last_error_;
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
    // The decoder serves the next recognition too: however this one ends (cancelled, failed),
    // its utterance is closed, or the next could not start one.
    struct OpenUtterance {
        ps_decoder_t* ps;
        bool open = true;
        void end() {
            if (open) ps_end_utt(ps);
            open = false;
        }
        ~OpenUtterance() { end(); }
    } utterance{ps};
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
                utterance.end();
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

// The task's thread: borrows the decoder for one utterance.
void recognise(const std::shared_ptr<ResidentDecoder>& resident, const std::shared_ptr<AudioBufferRequest>& request,
               const RecognitionHandler& handler) {
    auto decoder = resident->acquire();
    if (!decoder) {
        if (!request->cancelled()) handler(RecognitionEvent{std::nullopt, decoder.error()});
        return;
    }
    std::optional<RecognitionEvent> last;
    try {
        decoder.value()->forget_last_utterance();
        last = decode_utterance(decoder.value()->get(), *request, handler);
    } catch (...) {
        resident->release();
        throw;
    }
    // Lent back before the text goes out: a recognition waiting for it starts at once.
    resident->release();
    if (last && !request->cancelled()) handler(*last);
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
    explicit PocketSphinxRecognizer(std::shared_ptr<ResidentDecoder> resident) : resident_(std::move(resident)) {}
    bool is_available() override { return resident_->files().present(); }
    void prepare() override {
        if (is_available()) resident_->prepare();
    }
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
        auto resident = resident_;
        bool started = support::spawn_guarded(
            "recognizer", [resident, request, handler = std::move(handler)] { recognise(resident, request, handler); });
        if (!started) return support::err("The speech recognition thread could not be started.");
        return std::unique_ptr<RecognitionTask>(new PocketSphinxTask(std::move(request)));
    }

private:
    std::shared_ptr<ResidentDecoder> resident_;
};

class PocketSphinxRecognition : public SpeechRecognition {
public:
    explicit PocketSphinxRecognition(const std::string& model_dir)
        : resident_(std::make_shared<ResidentDecoder>(ModelFiles{model_dir + "/en-us/en-us",
                                                                 model_dir + "/en-us/cmudict-en-us.dict",
                                                                 model_dir + "/en-us/en-us.lm.bin"})) {}

    bool can_request_authorization() override { return resident_->files().present(); }
    int32_t authorization_status() override {
        return resident_->files().present() ? kSpeechAuthorized : kSpeechNotDetermined;
    }
    void request_authorization(std::function<void(int32_t)> completion) override { completion(authorization_status()); }
    std::unique_ptr<SpeechRecognizer> recognizer(const std::string& locale) override {
        if (locale != "en-US" && locale != "en_US") return nullptr;  // the model is US English only
        return std::make_unique<PocketSphinxRecognizer>(resident_);
    }

private:
    std::shared_ptr<ResidentDecoder> resident_;
};

}  // namespace

std::shared_ptr<SpeechRecognition> make_pocketsphinx_recognition(std::string model_dir) {
    return std::make_shared<PocketSphinxRecognition>(model_dir);
}

}  // namespace voxtrel::platform
