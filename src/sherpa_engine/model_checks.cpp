#include "sherpa_engine/model_checks.h"

#include <cctype>
#include <charconv>
#include <initializer_list>
#include <fstream>
#include <vector>

#include "support/unicode.h"

namespace voxtrel::sherpa_engine {
namespace {

// Protocol-buffer wire format, as far as the top level of an ONNX ModelProto needs it.
struct Reader {
    std::ifstream in;
    uint64_t size = 0;

    uint64_t pos() { return static_cast<uint64_t>(in.tellg()); }

    std::optional<uint64_t> varint() {
        uint64_t value = 0;
        for (int shift = 0; shift < 64; shift += 7) {
            int c = in.get();
            if (c == EOF) return std::nullopt;
            value |= static_cast<uint64_t>(c & 0x7F) << shift;
            if (!(c & 0x80)) return value;
        }
        return std::nullopt;
    }

    bool skip(uint64_t n) {
        if (n > size - pos()) return false;
        in.seekg(static_cast<std::streamoff>(n), std::ios::cur);
        return static_cast<bool>(in);
    }
};

constexpr uint64_t kGraphField = 7;
constexpr uint64_t kMetadataField = 14;

// key (1) and value (2) of a StringStringEntryProto.
std::optional<std::pair<std::string, std::string>> parse_entry(std::string_view bytes) {
    std::pair<std::string, std::string> entry;
    size_t i = 0;
    auto varint = [&]() -> std::optional<uint64_t> {
        uint64_t v = 0;
        for (int shift = 0; shift < 64 && i < bytes.size(); shift += 7) {
            auto c = static_cast<unsigned char>(bytes[i++]);
            v |= static_cast<uint64_t>(c & 0x7F) << shift;
            if (!(c & 0x80)) return v;
        }
        return std::nullopt;
    };
    while (i < bytes.size()) {
        auto tag = varint();
        if (!tag || (*tag & 7) != 2) return std::nullopt;
        auto len = varint();
        if (!len || *len > bytes.size() - i) return std::nullopt;
        std::string text(bytes.substr(i, *len));
        i += *len;
        if ((*tag >> 3) == 1) entry.first = std::move(text);
        else if ((*tag >> 3) == 2) entry.second = std::move(text);
    }
    return entry;
}

std::vector<std::string> token_lines(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::vector<std::string> lines;
    std::string line;
    while (std::getline(in, line)) {
        std::string_view kept = support::trim(line);
        if (!kept.empty()) lines.emplace_back(kept);
    }
    return lines;
}

std::string first_field(std::string_view line) {
    auto words = support::words(line);
    return words.empty() ? std::string() : std::string(words.front());
}

support::Result<uint64_t> metadata_number(const std::map<std::string, std::string>& meta, const std::string& key) {
    auto found = meta.find(key);
    if (found == meta.end()) return support::err("the encoder names no " + key);
    uint64_t value = 0;
    const std::string& text = found->second;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (ec != std::errc() || end != text.data() + text.size())
        return support::err("the encoder's " + key + " is not a number");
    return value;
}

support::Status require_numbers(const std::map<std::string, std::string>& meta,
                                std::initializer_list<const char*> keys) {
    for (const char* key : keys)
        if (auto n = metadata_number(meta, key); !n) return support::err(n.error());
    return {};
}

// NeMo transducer: the library reads these encoder values unchecked and ends the process when one
// is missing, when tokens.txt lacks <blk> as its last line, or when the line count is not the
// vocabulary size plus the blank.
support::Status check_transducer(const std::vector<std::string>& lines,
                                 const std::map<std::string, std::string>& meta) {
    bool has_blank = false;
    for (const auto& line : lines) has_blank = has_blank || first_field(line) == "<blk>";
    if (!has_blank) return support::err("tokens.txt has no <blk>");
    if (first_field(lines.back()) != "<blk>") return support::err("<blk> is not the last line of tokens.txt");
    if (auto present = require_numbers(meta, {"subsampling_factor", "pred_rnn_layers", "pred_hidden"}); !present)
        return present;
    auto vocab_size = metadata_number(meta, "vocab_size");
    if (!vocab_size) return support::err(vocab_size.error());
    if (lines.size() != *vocab_size + 1)
        return support::err("tokens.txt has " + std::to_string(lines.size()) + " lines for a vocabulary of " +
                            std::to_string(*vocab_size) + " and the blank");
    return {};
}

// NeMo Canary: the library ends the process on an encoder of another model type, on a missing
// vocabulary size, subsampling factor or feature count, on a line count other than the
// vocabulary size, on a vocabulary without any language token <|xx|> (two lower-case letters),
// and (at the first decode) on a normalisation other than per_feature.
support::Status check_canary(const std::vector<std::string>& lines, const std::map<std::string, std::string>& meta) {
    auto type = meta.find("model_type");
    if (type == meta.end() || type->second != "EncDecMultiTaskModel")
        return support::err("the encoder is no Canary model");
    if (auto present = require_numbers(meta, {"subsampling_factor", "feat_dim"}); !present) return present;
    auto vocab_size = metadata_number(meta, "vocab_size");
    if (!vocab_size) return support::err(vocab_size.error());
    if (lines.size() != *vocab_size)
        return support::err("tokens.txt has " + std::to_string(lines.size()) + " lines for a vocabulary of " +
                            std::to_string(*vocab_size));
    bool has_language = false;
    for (const auto& line : lines) {
        const std::string token = first_field(line);
        has_language = has_language || (token.size() == 6 && token.starts_with("<|") && token.ends_with("|>") &&
                                        std::islower(static_cast<unsigned char>(token[2])) && token[2] < 0x7F &&
                                        std::islower(static_cast<unsigned char>(token[3])) && token[3] < 0x7F);
    }
    if (!has_language) return support::err("tokens.txt has no language token such as <|en|>");
    auto normalize = meta.find("normalize_type");
    if (normalize != meta.end() && !normalize->second.empty() && normalize->second != "per_feature")
        return support::err("the encoder's normalize_type " + normalize->second + " is not per_feature");
    return {};
}

}  // namespace

std::optional<std::map<std::string, std::string>> onnx_metadata(const std::string& path) {
    Reader r;
    r.in.open(path, std::ios::binary | std::ios::ate);
    if (!r.in) return std::nullopt;
    r.size = r.pos();
    r.in.seekg(0);
    std::map<std::string, std::string> meta;
    bool has_graph = false;
    while (r.pos() < r.size) {
        auto tag = r.varint();
        if (!tag) return std::nullopt;
        const uint64_t field = *tag >> 3;
        if (field == 0) return std::nullopt;
        switch (*tag & 7) {
            case 0:
                if (!r.varint()) return std::nullopt;
                break;
            case 1:
                if (!r.skip(8)) return std::nullopt;
                break;
            case 5:
                if (!r.skip(4)) return std::nullopt;
                break;
            case 2: {
                auto len = r.varint();
                if (!len || *len > r.size - r.pos()) return std::nullopt;
                if (field == kMetadataField && *len <= 1 << 20) {
                    std::string bytes(*len, '\0');
                    if (!r.in.read(bytes.data(), static_cast<std::streamsize>(*len))) return std::nullopt;
                    auto entry = parse_entry(bytes);
                    if (!entry) return std::nullopt;
                    meta.insert(std::move(*entry));
                } else {
                    has_graph = has_graph || field == kGraphField;
                    if (!r.skip(*len)) return std::nullopt;
                }
                break;
            }
            default:
                return std::nullopt;  // groups are not used by ONNX; anything else is damage
        }
    }
    if (!has_graph) return std::nullopt;
    return meta;
}

support::Status check_model_folder(const RecognizerConfig& config) {
    std::map<std::string, std::string> encoder_meta;
    const auto files = config.model_files();
    for (size_t i = 0; i < files.size(); ++i) {
        auto meta = onnx_metadata(files[i]);
        if (!meta) return support::err(files[i] + " is not a complete ONNX model");
        if (i == 0) encoder_meta = std::move(*meta);
    }
    const auto lines = token_lines(config.tokens);
    if (lines.empty()) return support::err("tokens.txt is empty");
    // Moonshine folders that the library cannot use make creation fail or decode to nothing.
    if (config.engine == "sherpa_transducer") return check_transducer(lines, encoder_meta);
    if (config.engine == "sherpa_canary") return check_canary(lines, encoder_meta);
    return {};
}

}  // namespace voxtrel::sherpa_engine
