#include "whisper_engine/model_file.h"

#include <unistd.h>

#include <cerrno>
#include <algorithm>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "whisper.h"

namespace voxtrel::whisper_engine {
namespace {

constexpr uint32_t kMagic = 0x67676d6c;  // "ggml"
// Every published model lies inside these bounds; they keep what the loader allocates from the
// header alone within reach of the file's own size.
constexpr int32_t kMinVocab = 51864, kMaxVocab = 51866;  // the token layout the library assumes
constexpr int32_t kMaxAudioCtx = 1500, kMaxTextCtx = 448;
constexpr int32_t kMaxState = 4096, kMaxHeads = 64, kMaxLayers = 64, kMaxMels = 256;
constexpr int32_t kFftBins = 201;  // 1 + 400 / 2: the library's transform has this many bins
constexpr uint32_t kMaxWordBytes = 1024;
constexpr int32_t kMaxNameBytes = 256;
constexpr int32_t kQuantVersionFactor = 1000;

// Reads through a buffer of `chunk` bytes; skips move the offset only.
class Reader {
public:
    Reader(int fd, uint64_t size) : fd_(fd), size_(size) {}

    uint64_t offset() const { return at_; }
    uint64_t left() const { return size_ - at_; }
    void set_chunk(size_t chunk) { chunk_ = chunk; }

    bool read(void* out, size_t n) {
        if (n > left()) return false;
        if (end_ - begin_ < n) {
            buffer_.resize(std::max(n, chunk_));
            size_t got = 0;
            while (got < n) {
                const ssize_t r =
                    ::pread(fd_, buffer_.data() + got, buffer_.size() - got, static_cast<off_t>(at_ + got));
                if (r < 0 && errno == EINTR) continue;
                if (r <= 0) return false;
                got += static_cast<size_t>(r);
            }
            begin_ = 0;
            end_ = got;
        }
        std::memcpy(out, buffer_.data() + begin_, n);
        begin_ += n;
        at_ += n;
        return true;
    }

    template <class T>
    bool value(T& out) {
        return read(&out, sizeof out);
    }

    bool skip(uint64_t n) {
        if (n > left()) return false;
        at_ += n;
        if (n <= end_ - begin_) {
            begin_ += static_cast<size_t>(n);
        } else {
            begin_ = end_ = 0;
        }
        return true;
    }

private:
    int fd_;
    uint64_t size_;
    uint64_t at_ = 0;
    size_t chunk_ = 4096;  // small: the last chunk of the vocabulary may reach into the first weights
    std::vector<char> buffer_;
    size_t begin_ = 0, end_ = 0;
};

struct Hparams {
    int32_t n_vocab, n_audio_ctx, n_audio_state, n_audio_head, n_audio_layer;
    int32_t n_text_ctx, n_text_state, n_text_head, n_text_layer, n_mels, ftype;
};

support::Status in_range(const char* name, int32_t value, int32_t low, int32_t high) {
    if (value >= low && value <= high) return {};
    return support::err(std::string(name) + " is " + std::to_string(value) + ", not between " + std::to_string(low) +
                        " and " + std::to_string(high));
}

// The values the library's ftype mapping has a tensor type for (any other value aborts it).
bool known_ftype(int32_t ftype) {
    const int32_t base = ftype % kQuantVersionFactor;
    return ftype >= 0 && (base <= 3 || (base >= 7 && base <= 27));
}

// The tensor types the loader builds the model in, both from the header's ftype alone: the big
// weight matrices take the type its mapping gives; the convolution kernels stay f16, or f32 in
// an all-f32 model.
struct LoaderTypes {
    ggml_type weights;
    ggml_type convolution;
};

LoaderTypes loader_types(int32_t ftype) {
    const ggml_type weights = ggml_ftype_to_ggml_type(static_cast<ggml_ftype>(ftype % kQuantVersionFactor));
    return {weights, weights == GGML_TYPE_F32 ? GGML_TYPE_F32 : GGML_TYPE_F16};
}

// The type the loader gives the tensor called `name`, where the header's ftype decides it. The
// loader compares only byte sizes with the stored type and then reads the bytes as its own type,
// so f16 data under a bf16 ftype (or q4_0 under iq4_nl) would load as something else. Other
// tensors are f32 whatever the ftype; the loader refuses a stored type of another size itself.
std::optional<ggml_type> loader_type(std::string_view name, const LoaderTypes& types) {
    if (name == "encoder.conv1.weight" || name == "encoder.conv2.weight") return types.convolution;
    if (name == "decoder.token_embedding.weight") return types.weights;
    if (!name.starts_with("encoder.blocks.") && !name.starts_with("decoder.blocks.")) return std::nullopt;
    for (std::string_view matrix : {".mlp.0.weight", ".mlp.2.weight", "attn.query.weight", "attn.key.weight",
                                    "attn.value.weight", "attn.out.weight"})
        if (name.ends_with(matrix)) return types.weights;
    return std::nullopt;
}

support::Status check_hparams(const Hparams& h) {
    const struct {
        const char* name;
        int32_t value, low, high;
    } ranges[] = {
        {"n_vocab", h.n_vocab, kMinVocab, kMaxVocab},      {"n_audio_ctx", h.n_audio_ctx, 1, kMaxAudioCtx},
        {"n_audio_state", h.n_audio_state, 1, kMaxState},  {"n_audio_head", h.n_audio_head, 1, kMaxHeads},
        {"n_audio_layer", h.n_audio_layer, 1, kMaxLayers}, {"n_text_ctx", h.n_text_ctx, 1, kMaxTextCtx},
        {"n_text_state", h.n_text_state, 1, kMaxState},    {"n_text_head", h.n_text_head, 1, kMaxHeads},
        {"n_text_layer", h.n_text_layer, 1, kMaxLayers},   {"n_mels", h.n_mels, 1, kMaxMels},
    };
    for (const auto& r : ranges)
        if (auto ok = in_range(r.name, r.value, r.low, r.high); !ok) return ok;
    if (h.n_text_state != h.n_audio_state)
        return support::err("n_text_state " + std::to_string(h.n_text_state) + " differs from n_audio_state " +
                            std::to_string(h.n_audio_state));
    if (h.n_audio_state % h.n_audio_head != 0 || h.n_text_state % h.n_text_head != 0)
        return support::err("the state size " + std::to_string(h.n_audio_state) +
                            " does not split evenly into its attention heads");
    if (!known_ftype(h.ftype)) return support::err("ftype " + std::to_string(h.ftype) + " is no known weight type");
    // The weight matrices have rows of n_audio_state and 4 x n_audio_state values; rows that are
    // not whole blocks of their type make the library abort while it builds the model.
    const LoaderTypes types = loader_types(h.ftype);
    const ggml_type weights = types.weights;
    const int64_t block = ggml_blck_size(weights);
    if (h.n_audio_state % block != 0)
        return support::err("ftype " + std::to_string(h.ftype) + " makes the weights " + ggml_type_name(weights) +
                            ", whose blocks of " + std::to_string(block) + " values do not fit rows of " +
                            std::to_string(h.n_audio_state));
    // Such a model loads, and then aborts the process at its first transcription.
    if (types.convolution != GGML_TYPE_F16)
        return support::err("ftype " + std::to_string(h.ftype) + " makes the convolution kernels " +
                            ggml_type_name(types.convolution) + ", and the library convolves only with f16 kernels");
    return {};
}

// The values of every tensor the library makes for these hyper-parameters: a whole model has
// each of them once, with this shape, so the file's tensors hold exactly this many.
int64_t expected_values(const Hparams& h) {
    const int64_t s = h.n_audio_state;
    const int64_t encoder =
        s * h.n_audio_ctx + 3 * h.n_mels * s + s + 3 * s * s + s + 2 * s + h.n_audio_layer * (12 * s * s + 12 * s);
    const int64_t decoder = s * h.n_text_ctx + s * h.n_vocab + 2 * s + h.n_text_layer * (16 * s * s + 17 * s);
    return encoder + decoder;
}

std::string tensor_label(size_t index, const std::string& name) {
    std::string label = "tensor " + std::to_string(index);
    if (!name.empty()) label += " (" + name + ")";
    return label;
}

}  // namespace

support::Status check_model_file(const support::RegularFile& file) {
    Reader r(file.fd(), file.size());
    uint32_t magic = 0;
    if (!r.value(magic) || magic != kMagic) return support::err("the file is not a ggml whisper model (bad magic)");

    Hparams h{};
    if (!r.value(h)) return support::err("the file ends inside its hyper-parameters");
    if (auto ok = check_hparams(h); !ok) return ok;

    int32_t n_mel = 0, n_fft = 0;
    if (!r.value(n_mel) || !r.value(n_fft)) return support::err("the file ends before its mel filters");
    if (n_mel != h.n_mels || n_fft != kFftBins)
        return support::err("the mel filters are " + std::to_string(n_mel) + " x " + std::to_string(n_fft) + ", not " +
                            std::to_string(h.n_mels) + " x " + std::to_string(kFftBins));
    if (!r.skip(static_cast<uint64_t>(n_mel) * n_fft * sizeof(float)))
        return support::err("the mel filters run past the end of the file");

    int32_t words = 0;
    if (!r.value(words)) return support::err("the file ends before its vocabulary");
    if (words < 0 || words > h.n_vocab)
        return support::err("the vocabulary holds " + std::to_string(words) + " words, outside 0 to n_vocab " +
                            std::to_string(h.n_vocab));
    for (int32_t i = 0; i < words; ++i) {
        uint32_t length = 0;
        if (!r.value(length))
            return support::err("the file ends inside word " + std::to_string(i) + " of the vocabulary");
        if (length > kMaxWordBytes)
            return support::err("word " + std::to_string(i) + " of the vocabulary is " + std::to_string(length) +
                                " bytes long, more than " + std::to_string(kMaxWordBytes));
        if (!r.skip(length))
            return support::err("word " + std::to_string(i) + " of the vocabulary runs past the end of the file");
    }

    // Tensor headers sit between weights: read exactly them, so no weight byte is read.
    r.set_chunk(0);
    const LoaderTypes types = loader_types(h.ftype);
    const int64_t expected = expected_values(h);
    int64_t found = 0;
    size_t index = 0;
    for (; r.left() > 0; ++index) {
        int32_t head[3] = {};  // n_dims, name length, type
        if (!r.read(head, sizeof head))
            return support::err("the file ends inside the header of " + tensor_label(index, ""));
        const int32_t n_dims = head[0], name_length = head[1], type = head[2];
        if (n_dims < 1 || n_dims > 4)
            return support::err(tensor_label(index, "") + " has " + std::to_string(n_dims) + " dimensions, not 1 to 4");
        if (name_length < 1 || name_length > kMaxNameBytes)
            return support::err(tensor_label(index, "") + " has a name of " + std::to_string(name_length) +
                                " bytes, not 1 to " + std::to_string(kMaxNameBytes));
        int32_t ne[4] = {1, 1, 1, 1};
        if (!r.read(ne, sizeof(int32_t) * static_cast<size_t>(n_dims)))
            return support::err("the file ends inside the header of " + tensor_label(index, ""));
        std::string name(static_cast<size_t>(name_length), '\0');
        if (!r.read(name.data(), name.size()))
            return support::err("the file ends inside the header of " + tensor_label(index, ""));
        const std::string label = tensor_label(index, name);

        if (type < 0 || type >= GGML_TYPE_COUNT || ggml_blck_size(static_cast<ggml_type>(type)) <= 0 ||
            ggml_type_size(static_cast<ggml_type>(type)) == 0)
            return support::err(label + " has the unknown type " + std::to_string(type));
        if (auto wanted = loader_type(name, types); wanted && *wanted != static_cast<ggml_type>(type))
            return support::err(label + " is stored as " + ggml_type_name(static_cast<ggml_type>(type)) +
                                ", but ftype " + std::to_string(h.ftype) + " has the library read it as " +
                                ggml_type_name(*wanted));
        // The library multiplies the dimensions in 32 bits.
        int64_t values = 1;
        for (int i = 0; i < n_dims; ++i) {
            if (ne[i] < 1) return support::err(label + " has a dimension of " + std::to_string(ne[i]));
            if (values * ne[i] > INT32_MAX) return support::err(label + " has more than 2147483647 values");
            values *= ne[i];
        }
        const int64_t block = ggml_blck_size(static_cast<ggml_type>(type));
        if (ne[0] % block != 0)
            return support::err(label + " has rows of " + std::to_string(ne[0]) + " values, not whole blocks of " +
                                std::to_string(block));
        const uint64_t bytes = static_cast<uint64_t>(values / block) * ggml_type_size(static_cast<ggml_type>(type));
        if (!r.skip(bytes)) return support::err(label + " has data past the end of the file");
        found += values;
        if (found > expected) break;
    }
    if (index == 0) return support::err("the file holds no tensors");
    if (found != expected)
        return support::err("the tensors hold " + std::to_string(found) + " values where the hyper-parameters need " +
                            std::to_string(expected));
    return {};
}

}  // namespace voxtrel::whisper_engine
