// The finish of a dictation with the system recogniser: from the moment the capture ends (the
// live channel is closed) to the transcript in hand, through the app's own live recognition
// thread, bridge and recogniser, with the audio sent as a 48 kHz microphone sends it (10 ms
// blocks, paced in real time). The reference is PocketSphinx itself on the same recording at
// 16 kHz: the time its decoder takes to end the utterance (ps_end_utt and the hypothesis) once
// every sample was processed. Both in turns, in one run. Aim: ours / reference <= 1.2. The last
// column is the reference's decoding time over the audio's: above 1 the machine cannot decode
// in real time, and a live decoder is still behind when the capture ends.
//   build/bench/live_finish_bench [ROUNDS] [RECORDING]    (default 7 per recording; all four)
// RECORDING (one of the four names below) measures that one alone.
#include <pocketsphinx.h>
#include <sphinxbase/cmn.h>
#include <sphinxbase/err.h>
#include <sphinxbase/feat.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "apple_speech/apple_speech.h"
#include "apple_speech/live_recognition.h"
#include "bench_support.h"

namespace {

using namespace voxtrel::bench;

const std::string kData = VOXTREL_SPEECH_TESTDATA;
const std::string kModel = VOXTREL_POCKETSPHINX_MODELDIR;

// Ours: milliseconds from the closed channel to the transcript; the text through `text`.
double ours_once(const std::vector<int16_t>& mic48k, std::string& text) {
    auto live = voxtrel::apple_speech::start_live_recognition("en", {}, 48000);
    if (!live) {
        text = "error: " + live.error();
        return 0;
    }
    constexpr size_t kBlock = 480;  // 10 ms at 48 kHz
    auto next = Clock::now();
    for (size_t off = 0; off < mic48k.size(); off += kBlock) {
        std::this_thread::sleep_until(next);
        next += std::chrono::milliseconds(10);
        live->chunks->send(
            std::vector<int16_t>(mic48k.begin() + off, mic48k.begin() + std::min(mic48k.size(), off + kBlock)));
    }
    std::this_thread::sleep_until(next);
    auto closed = Clock::now();
    live->chunks->close_sending();
    auto result = live->transcript.get();
    double ms = std::chrono::duration<double, std::milli>(Clock::now() - closed).count();
    text = result ? *result : "error: " + result.error();
    return ms;
}

// The reference: the library's own end of the utterance, on a decoder of its own that starts
// each utterance from the state ours does (the model's cepstral mean, a fresh noise estimate).
// `decode_ms` gets the time it took to process the samples before that.
double reference_once(ps_decoder_t* ps, const std::vector<mfcc_t>& initial_mean, const std::vector<int16_t>& audio16k,
                      std::string& text, double& decode_ms) {
    ps_start_stream(ps);
    cmn_t* cmn = ps_get_feat(ps)->cmn_struct;
    std::copy(initial_mean.begin(), initial_mean.end(), cmn->cmn_mean);
    std::fill(cmn->sum, cmn->sum + cmn->veclen, mfcc_t(0));
    cmn->nframe = 0;
    ps_start_utt(ps);
    auto decoding = Clock::now();
    for (size_t off = 0; off < audio16k.size(); off += 160)
        ps_process_raw(ps, audio16k.data() + off, std::min<size_t>(160, audio16k.size() - off), FALSE, FALSE);
    decode_ms = std::chrono::duration<double, std::milli>(Clock::now() - decoding).count();
    auto start = Clock::now();
    ps_end_utt(ps);
    int32 score = 0;
    const char* hyp = ps_get_hyp(ps, &score);
    double ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
    text = hyp ? hyp : "";
    return ms;
}

}  // namespace

int main(int argc, char** argv) {
    int rounds = argc > 1 ? std::atoi(argv[1]) : 7;
    const std::string only = argc > 2 ? argv[2] : "";
    err_set_logfp(nullptr);
    const std::string m = kModel + "/en-us/";
    cmd_ln_t* config = cmd_ln_init(nullptr, ps_args(), TRUE, "-hmm", (m + "en-us").c_str(), "-dict",
                                   (m + "cmudict-en-us.dict").c_str(), "-lm", (m + "en-us.lm.bin").c_str(), "-samprate",
                                   "16000", "-logfn", "/dev/null", nullptr);
    ps_decoder_t* ps = config ? ps_init(config) : nullptr;
    if (!ps) {
        std::fprintf(stderr, "cannot load the PocketSphinx model\n");
        return 1;
    }
    cmn_t* cmn = ps_get_feat(ps)->cmn_struct;
    const std::vector<mfcc_t> initial_mean(cmn->cmn_mean, cmn->cmn_mean + cmn->veclen);
    voxtrel::apple_speech::prepare("en");  // as the app does once its settings arrive
    std::vector<double> all_ratios;
    std::printf("%-16s %-28s %-28s %-22s %s\n", "recording", "ours ms min/median/max", "reference ms min/median/max",
                "ratio min/median/max", "reference decoding, x real time");
    for (const char* name : {"goforward.raw", "cards/001.wav", "cards/004.wav", "numbers.raw"}) {
        if (!only.empty() && only != name) continue;
        auto audio = load_samples(kData + "/" + name);
        if (audio.empty()) {
            std::fprintf(stderr, "cannot read %s\n", name);
            return 1;
        }
        auto mic = upsample(audio, 3);
        std::vector<double> ours, reference, ratios, speed;
        for (int round = 0; round <= rounds; ++round) {
            std::string ours_text, reference_text;
            double o = ours_once(mic, ours_text);
            double decode_ms = 0;
            double r = reference_once(ps, initial_mean, audio, reference_text, decode_ms);
            if (ours_text.rfind("error: ", 0) == 0) {
                std::fprintf(stderr, "%s: %s\n", name, ours_text.c_str());
                return 1;
            }
            if (round == 0) continue;  // the first round warms both
            ours.push_back(o);
            reference.push_back(r);
            ratios.push_back(o / r);
            speed.push_back(decode_ms / (1000.0 * audio.size() / 16000));
            all_ratios.push_back(o / r);
        }
        Spread so = spread(ours), sr = spread(reference), sq = spread(ratios), ss = spread(speed);
        std::printf(
            "%-16s %7.1f / %7.1f / %7.1f    %7.1f / %7.1f / %7.1f    %5.2f / %5.2f / %5.2f     %.2f / %.2f / %.2f\n",
            name, so.min, so.median, so.max, sr.min, sr.median, sr.max, sq.min, sq.median, sq.max, ss.min, ss.median,
            ss.max);
    }
    if (all_ratios.empty()) {
        std::fprintf(stderr, "no recording called %s (or ROUNDS < 1)\n", only.c_str());
        return 2;
    }
    Spread all = spread(all_ratios);
    std::printf("all recordings: ratio ours/reference min %.2f, median %.2f, max %.2f (aim: median <= 1.2)\n", all.min,
                all.median, all.max);
    ps_free(ps);
    cmd_ln_free_r(config);
    return 0;
}
