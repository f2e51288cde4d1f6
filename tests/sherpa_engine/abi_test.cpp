// The declared C records against the library: every field gets a marker, the library's debug
// echo of the configuration it read must show each marker under its own name.
#include <gtest/gtest.h>

#include "sherpa_engine/sherpa_engine.h"
#include "test_support/run_in_child.h"

namespace voxtrel::sherpa_engine {
namespace {

// The echo of a recognizer created in a child (the files do not exist, so creation fails after
// the echo).
std::string echo_of(const SherpaOnnxOfflineRecognizerConfig& config) {
    // The child's stderr holds the library's echo; the lambda's string comes back as
    // outcome.answer.
    auto outcome = voxtrel::testing::run_in_child(
        [&] { return SherpaOnnxCreateOfflineRecognizer(&config) ? std::string("created") : std::string("refused"); },
        true);
    EXPECT_TRUE(outcome.exited_normally) << outcome.stderr_text;
    // None of the file names in these configurations exist, so creation must fail. If it answers
    // "created", the library accepted paths that should not open.
    EXPECT_EQ(outcome.answer, "refused");
    // Everything before the echo's opening marker is cut off. If the marker is absent, the result
    // is empty, and expect_in then stops at its first check.
    const size_t at = outcome.stderr_text.find("OfflineRecognizerConfig(");
    return at == std::string::npos ? std::string() : outcome.stderr_text.substr(at);
}

// Each part is looked for as a substring anywhere in the echo. A part that stops before its
// closing parenthesis also passes when the library prints further fields after it.
void expect_in(const std::string& echo, const std::vector<std::string>& parts) {
    // ASSERT inside a void helper returns from the helper only. An empty echo records one failure
    // and skips the per-part checks, and the calling test keeps running.
    ASSERT_FALSE(echo.empty());
    // Each missing part is reported separately, with the whole echo attached.
    for (const auto& part : parts) EXPECT_NE(echo.find(part), std::string::npos) << part << "\nin\n" << echo;
}

// Every field gets a distinct value. If one field of the declared records is out of place, the
// library reads a neighbour's value, and that value shows up under the wrong name in the echo.
TEST(SherpaAbi, EveryFieldIsReadWhereItIsDeclared) {
    // Value-initialization zeroes every field, so a field left unset is a null pointer or zero
    // rather than garbage.
    SherpaOnnxOfflineRecognizerConfig c{};
    // These values differ from 16000 and 80, the ones the engine's own configurations produce.
    c.feat_config = {22050, 99};
    auto& m = c.model_config;
    m.transducer = {"T_ENC", "T_DEC", "T_JOIN"};
    m.paraformer.model = "PARAFORMER";
    m.nemo_ctc.model = "NEMO_CTC";
    // The fields are positional, in the order the echo prints them. The last three numbers come
    // back as tail_paddings=7 and two flags that print as True.
    m.whisper = {"W_ENC", "W_DEC", "W_LANG", "W_TASK", 7, 1, 1};
    m.tdnn.model = "TDNN";
    m.tokens = "TOKENS_TXT";
    m.num_threads = 3;
    // Without debug set, the library prints no configuration echo and echo_of finds nothing.
    m.debug = 1;
    m.provider = "PROVIDER";
    m.model_type = "MODEL_TYPE";
    m.modeling_unit = "MODELING_UNIT";
    m.bpe_vocab = "BPE_VOCAB";
    m.telespeech_ctc = "TELESPEECH";
    m.sense_voice = {"SV_MODEL", "SV_LANG", 1};
    m.moonshine = {"MS_PRE", "MS_ENC", "MS_UNC", "MS_CAC", "MS_MERGED"};
    m.fire_red_asr = {"FR_ENC", "FR_DEC"};
    m.dolphin.model = "DOLPHIN";
    m.zipformer_ctc.model = "ZIPFORMER_CTC";
    m.canary = {"CAN_ENC", "CAN_DEC", "de", "fr", 1};
    m.wenet_ctc.model = "WENET_CTC";
    m.omnilingual.model = "OMNILINGUAL";
    m.medasr.model = "MEDASR";
    // The numbers 77, 11, 0.5 and 0.25 are all different, so a float read as an int, or a swap of
    // two fields, changes a visible value.
    m.funasr_nano = {"FN_ADAPTOR", "FN_LLM", "FN_EMB", "FN_TOK",  "FN_SYS", "FN_USER", 77,
                     0.5f,         0.25f,    11,       "FN_LANG", 1,        "FN_HOT"};
    m.fire_red_asr_ctc.model = "FR_CTC";
    // In the initializer, hotwords comes last, but the echo prints it right after tokenizer.
    // Matching on "Q_HOT" checks the field by name, not by position.
    m.qwen3_asr = {"Q_CONV", "Q_ENC", "Q_DEC", "Q_TOK", 99, 33, 0.5f, 0.75f, 5, "Q_HOT"};
    m.cohere_transcribe = {"COH_ENC", "COH_DEC", "COH_LANG", 1, 1};
    c.lm_config = {"LM_MODEL", 0.5f};
    c.decoding_method = "modified_beam_search";
    c.max_active_paths = 4;
    c.hotwords_file = "HOTWORDS_FILE";
    c.hotwords_score = 1.5f;
    c.rule_fsts = "RULE_FSTS";
    c.rule_fars = "RULE_FARS";
    c.blank_penalty = 0.25f;
    // Only lexicon and rule_fsts are looked for in the echo below; "HR_DICT" is not.
    c.hr = {"HR_DICT", "HR_LEXICON", "HR_RULEFSTS"};
    // 1234 is chosen so that max_active cannot be mistaken for any other integer set here.
    c.ctc_fst_decoder_config = {"CTC_GRAPH", 1234};
    expect_in(
        echo_of(c),
        {
            "sampling_rate=22050, feature_dim=99",
            R"(transducer=OfflineTransducerModelConfig(encoder_filename="T_ENC", decoder_filename="T_DEC", joiner_filename="T_JOIN"))",
            R"(paraformer=OfflineParaformerModelConfig(model="PARAFORMER"))",
            R"(nemo_ctc=OfflineNemoEncDecCtcModelConfig(model="NEMO_CTC"))",
            R"(whisper=OfflineWhisperModelConfig(encoder="W_ENC", decoder="W_DEC", language="W_LANG", task="W_TASK", tail_paddings=7, enable_token_timestamps=True, enable_segment_timestamps=True)",
            R"(fire_red_asr=OfflineFireRedAsrModelConfig(encoder="FR_ENC", decoder="FR_DEC"))",
            R"(tdnn=OfflineTdnnModelConfig(model="TDNN"))",
            R"(zipformer_ctc=OfflineZipformerCtcModelConfig(model="ZIPFORMER_CTC"))",
            R"(wenet_ctc=OfflineWenetCtcModelConfig(model="WENET_CTC"))",
            R"(sense_voice=OfflineSenseVoiceModelConfig(model="SV_MODEL", language="SV_LANG", use_itn=True))",
            R"(moonshine=OfflineMoonshineModelConfig(preprocessor="MS_PRE", encoder="MS_ENC", uncached_decoder="MS_UNC", cached_decoder="MS_CAC", merged_decoder="MS_MERGED")",
            R"(dolphin=OfflineDolphinModelConfig(model="DOLPHIN"))",
            R"(canary=OfflineCanaryModelConfig(encoder="CAN_ENC", decoder="CAN_DEC", src_lang="de", tgt_lang="fr", use_pnc=True))",
            R"(cohere_transcribe=OfflineCohereTranscribeModelConfig(encoder="COH_ENC", decoder="COH_DEC", language="COH_LANG", use_punct=True, use_itn=True))",
            R"(omnilingual=OfflineOmnilingualAsrCtcModelConfig(model="OMNILINGUAL"))",
            R"(funasr_nano=OfflineFunASRNanoModelConfig(encoder_adaptor="FN_ADAPTOR", llm="FN_LLM", embedding="FN_EMB", tokenizer="FN_TOK", system_prompt="FN_SYS", user_prompt="FN_USER", max_new_tokens=77, temperature=0.5, top_p=0.25, seed=11, language="FN_LANG", itn=True, hotwords="FN_HOT"))",
            R"(medasr=OfflineMedAsrCtcModelConfig(model="MEDASR"))",
            R"(fire_red_asr_ctc=OfflineFireRedAsrCtcModelConfig(model="FR_CTC"))",
            R"(qwen3_asr=OfflineQwen3ASRModelConfig(conv_frontend="Q_CONV", encoder="Q_ENC", decoder="Q_DEC", tokenizer="Q_TOK", hotwords="Q_HOT", max_total_len=99, max_new_tokens=33, temperature=0.5, top_p=0.75, seed=5))",
            R"(telespeech_ctc="TELESPEECH", tokens="TOKENS_TXT", num_threads=3, debug=True, provider="PROVIDER", model_type="MODEL_TYPE", modeling_unit="MODELING_UNIT", bpe_vocab="BPE_VOCAB")",
            R"(lm_config=OfflineLMConfig(model="LM_MODEL", scale=0.5)",
            R"(ctc_fst_decoder_config=OfflineCtcFstDecoderConfig(graph="CTC_GRAPH", max_active=1234))",
            R"(decoding_method="modified_beam_search", max_active_paths=4, hotwords_file="HOTWORDS_FILE", hotwords_score=1.5, blank_penalty=0.25, rule_fsts="RULE_FSTS", rule_fars="RULE_FARS")",
            R"(hr=HomophoneReplacerConfig(lexicon="HR_LEXICON", rule_fsts="HR_RULEFSTS"))",
        });
}

// Builds each family's real configuration and checks that the library reads back the paths and
// settings the engine chose. It also checks the defaults every family shares.
TEST(SherpaAbi, EachFamilysConfigurationReadsBackAsBuilt) {
    struct Case {
        const char* engine;
        std::vector<std::string> parts;
    } cases[] = {
        {"sherpa_transducer",
         {R"(transducer=OfflineTransducerModelConfig(encoder_filename="/m/encoder.int8.onnx", decoder_filename="/m/decoder.int8.onnx", joiner_filename="/m/joiner.int8.onnx"))",
          R"(model_type="nemo_transducer")"}},
        {"sherpa_moonshine",
         {R"(moonshine=OfflineMoonshineModelConfig(preprocessor="/m/preprocess.onnx", encoder="/m/encode.int8.onnx", uncached_decoder="/m/uncached_decode.int8.onnx", cached_decoder="/m/cached_decode.int8.onnx", merged_decoder="")",
          R"(model_type="")"}},
        {"sherpa_canary",
         {R"(canary=OfflineCanaryModelConfig(encoder="/m/encoder.int8.onnx", decoder="/m/decoder.int8.onnx", src_lang="es", tgt_lang="es", use_pnc=True))",
          R"(model_type="")"}},
    };
    for (const auto& c : cases) {
        // The expected canary strings show that "es-MX" reaches the library as "es" for both
        // src_lang and tgt_lang.
        auto config = recognizer_config_for(c.engine, "/m", "es-MX");
        ASSERT_TRUE(config.ok());
        // The debug flag has to be turned on so the library echoes the configuration.
        config->debug = true;
        // The paths under "/m" do not exist, so echo_of's "refused" expectation holds here too.
        std::string echo = echo_of(config->c_config());
        // A copy is taken so that the shared parts are added per case without changing the table.
        std::vector<std::string> parts = c.parts;
        parts.push_back("sampling_rate=16000, feature_dim=80");
        parts.push_back(R"(tokens="/m/tokens.txt", num_threads=2, debug=True, provider="cpu")");
        parts.push_back(R"(lm_config=OfflineLMConfig(model="")");
        parts.push_back(R"(decoding_method="greedy_search")");
        expect_in(echo, parts);
    }
}

}  // namespace
}  // namespace voxtrel::sherpa_engine
