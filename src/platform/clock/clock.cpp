/*
 * Keeps the process-wide clock in one slot whose default comes from make_system_clock.
 */
#include "platform/clock/clock.h"

#include "platform/layer_slot.h"

namespace voxtrel::platform {
namespace {
// constinit gives the slot constant initialization, so static initializers in other files can call
// clock() without depending on initialization order.
constinit LayerSlot<Clock> slot(&make_system_clock);
}  // namespace

Clock& clock() { return slot.get(); }
void set_clock(std::shared_ptr<Clock> replacement) { slot.set(std::move(replacement)); }

}  // namespace voxtrel::platform
