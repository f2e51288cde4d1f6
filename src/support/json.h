#pragma once
// JSON as the page sees it: objects keep their keys in insertion order.
#include <nlohmann/json.hpp>

namespace voxtrel {
using Json = nlohmann::ordered_json;
}
