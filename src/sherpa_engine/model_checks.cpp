#include "sherpa_engine/model_checks.h"

#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <initializer_list>
#include <set>
#include <vector>

#include "support/log.h"
#include "support/regular_file.h"

namespace voxtrel::sherpa_engine {
namespace {

// Protocol-buffer wire format, as far as the top level of an ONNX ModelProto needs it, read
// through a small buffer so skipped fields (the weights) are never read.
struct Reader {
    int fd = -1;
    uint64_t size = 0;
    uint64_t at = 0;  // file offset of the next byte
    std::vector<char> buffer = std::vector<char>(64 * 1024);
    size_t begin = 0, end = 0;  // the unread bytes of the buffer hold [at, at + end - begin)

    uint64_t pos() const { return at; }

    int get() {
        if (begin == end) {
            ssize_t got;
            do got = ::pread(fd, buffer.data(), buffer.size(), static_cast<off_t>(at));
            while (got < 0 && errno == EINTR);
            if (got <= 0) return EOF;
            begin = 0;
            end = static_cast<size_t>(got);
        }
        ++at;
        return static_cast<unsigned char>(buffer[begin++]);
    }

    std::optional<uint64_t> varint() {
        uint64_t value = 0;
        for (int shift = 0; shift < 64; shift += 7) {
            int c = get();
            if (c == EOF) return std::nullopt;
            value |= static_cast<uint64_t>(c & 0x7F) << shift;
            if (!(c & 0x80)) return value;
        }
        return std::nullopt;
    }

    bool skip(uint64_t n) {
        if (n > size - pos()) return false;
        at += n;
        if (n <= end - begin) {
            begin += static_cast<size_t>(n);
        } else {
            begin = end = 0;
        }
        return true;
    }

    bool read(char* out, uint64_t n) {
        for (uint64_t i = 0; i < n; ++i) {
            const int c = get();
            if (c == EOF) return false;
            out[i] = static_cast<char>(c);
        }
        return true;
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

// tokens.txt as the library's reader takes it: each line trimmed of ASCII white space, then a
// symbol and an id, or an id alone (the symbol was white space, so it reads as one space).
// Anything else on a line makes the library end the process; an id it cannot hold or a
// duplicate leaves a table that later lookups trip over. Empty lines carry no token.
constexpr size_t kMaxTokensBytes = 16 * 1024 * 1024;

struct Token {
    std::string symbol;
    int64_t id = 0;
};

bool is_ascii_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

std::optional<int64_t> decimal(std::string_view text) {
    if (!text.empty() && text.front() == '+') text.remove_prefix(1);
    if (text.empty() || text.front() == '-') return std::nullopt;
    int64_t value = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
    return value;
}

support::Result<std::vector<Token>> read_tokens(const std::string& path) {
    auto bytes = support::read_regular_file(path, kMaxTokensBytes);
    if (!bytes) return support::err("tokens.txt is " + bytes.error());
    if (!*bytes) return support::err("tokens.txt is missing");
    const std::string& text = **bytes;
    std::vector<Token> tokens;
    size_t line_number = 0;
    for (size_t start = 0; start < text.size();) {
        size_t stop = text.find('\n', start);
        if (stop == std::string::npos) stop = text.size();
        const std::string_view line(text.data() + start, stop - start);
        start = stop + 1;
        ++line_number;
        std::vector<std::string_view> fields;
        for (size_t i = 0; i < line.size();) {
            while (i < line.size() && is_ascii_space(line[i])) ++i;
            size_t j = i;
            while (j < line.size() && !is_ascii_space(line[j])) ++j;
            if (j > i) fields.push_back(line.substr(i, j - i));
            i = j;
        }
        if (fields.empty()) continue;
        const std::string where = "line " + std::to_string(line_number) + " of tokens.txt";
        if (fields.size() > 2)
            return support::err(where + " has " + std::to_string(fields.size()) + " fields, not a symbol and an id");
        auto id = decimal(fields.back());
        if (!id) return support::err(where + " does not end in a token id");
        tokens.push_back({fields.size() == 2 ? std::string(fields[0]) : std::string(" "), *id});
    }
    if (tokens.empty()) return support::err("tokens.txt is empty");
    // Ids index the model's vocabulary: every one from 0 up, each once.
    std::vector<bool> seen_id(tokens.size());
    std::set<std::string_view> seen_symbol;
    for (const Token& token : tokens) {
        if (token.id >= static_cast<int64_t>(tokens.size()))
            return support::err("tokens.txt has the id " + std::to_string(token.id) + " for a vocabulary of " +
                                std::to_string(tokens.size()));
        if (seen_id[static_cast<size_t>(token.id)])
            return support::err("tokens.txt has the id " + std::to_string(token.id) + " twice");
        seen_id[static_cast<size_t>(token.id)] = true;
        // White space folds to one space, so several such symbols are the library's own doing.
        if (token.symbol != " " && !seen_symbol.insert(token.symbol).second)
            return support::err("tokens.txt has the symbol " + support::quoted_for_log(token.symbol) + " twice");
    }
    return tokens;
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
// is missing, when tokens.txt has no <blk>, when <blk>'s id is not the encoder's vocabulary size
// (the blank comes after the vocabulary, so it holds the highest id; where its line stands does not
// matter), or when the line count is not the vocabulary size plus the blank.
support::Status check_transducer(const std::vector<Token>& lines, const std::map<std::string, std::string>& meta) {
    const Token* blank = nullptr;
    for (const auto& line : lines)
        if (line.symbol == "<blk>") blank = &line;
    if (!blank) return support::err("tokens.txt has no <blk>");
    if (auto present = require_numbers(meta, {"subsampling_factor", "pred_rnn_layers", "pred_hidden"}); !present)
        return present;
    auto vocab_size = metadata_number(meta, "vocab_size");
    if (!vocab_size) return support::err(vocab_size.error());
    if (static_cast<uint64_t>(blank->id) != *vocab_size)
        return support::err("tokens.txt gives <blk> the id " + std::to_string(blank->id) + ", not the highest id " +
                            std::to_string(*vocab_size));
    if (lines.size() != *vocab_size + 1)
        return support::err("tokens.txt has " + std::to_string(lines.size()) + " lines for a vocabulary of " +
                            std::to_string(*vocab_size) + " and the blank");
    return {};
}

// NeMo Canary: the library ends the process on an encoder of another model type, on a missing
// vocabulary size, subsampling factor or feature count, on a line count other than the
// vocabulary size, on a vocabulary without any language token <|xx|> (two lower-case letters),
// and (at the first decode) on a normalisation other than per_feature.
support::Status check_canary(const std::vector<Token>& lines, const std::map<std::string, std::string>& meta) {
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
        const std::string& token = line.symbol;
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

namespace {

std::optional<std::map<std::string, std::string>> onnx_metadata_of(const support::RegularFile& file) {
    Reader r;
    r.fd = file.fd();
    r.size = file.size();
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
                    if (!r.read(bytes.data(), *len)) return std::nullopt;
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

}  // namespace

std::optional<std::map<std::string, std::string>> onnx_metadata(const std::string& path) {
    auto file = support::open_regular_file(path);
    if (!file || !*file) return std::nullopt;
    return onnx_metadata_of(**file);
}

support::Status check_model_folder(const RecognizerConfig& config) {
    std::map<std::string, std::string> encoder_meta;
    const auto files = config.model_files();
    for (size_t i = 0; i < files.size(); ++i) {
        auto file = support::open_regular_file(files[i]);
        if (!file) return support::err(files[i] + " is " + file.error());
        if (!*file) return support::err(files[i] + " is missing");
        auto meta = onnx_metadata_of(**file);
        if (!meta) return support::err(files[i] + " is not a complete ONNX model");
        if (i == 0) encoder_meta = std::move(*meta);
    }
    // Every family's library reader ends the process on a line it cannot read.
    const auto tokens = read_tokens(config.tokens);
    if (!tokens) return support::err(tokens.error());
    // Moonshine folders that the library cannot use otherwise make creation fail or decode to nothing.
    if (config.engine == "sherpa_transducer") return check_transducer(*tokens, encoder_meta);
    if (config.engine == "sherpa_canary") return check_canary(*tokens, encoder_meta);
    return {};
}

}  // namespace voxtrel::sherpa_engine
