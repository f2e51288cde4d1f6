/*
 * A LayerSlot built from the XTest factory holds the process-wide sender, which these two
 * functions read and replace.
 */
#include "platform/synthetic_keys/synthetic_keys.h"

#include "platform/layer_slot.h"

namespace voxtrel::platform {
namespace {
constinit LayerSlot<SyntheticKeys> slot(&make_xtest_synthetic_keys);
}  // namespace

SyntheticKeys& synthetic_keys() { return slot.get(); }
void set_synthetic_keys(std::shared_ptr<SyntheticKeys> replacement) { slot.set(std::move(replacement)); }

}  // namespace voxtrel::platform
