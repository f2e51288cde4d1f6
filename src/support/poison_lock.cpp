/*
 * The recovery log line for PoisonLock takers that find their lock poisoned.
 */
#include "support/poison_lock.h"

#include "support/log.h"

namespace voxtrel::support {

void log_poison_recovery(std::string_view name) { log_line(std::string(name) + " mutex was poisoned; recovering"); }

}  // namespace voxtrel::support
