// What the program's loggers do beyond the library's: misuse warnings always reach telemetry
// (unless the caller chose otherwise for the record).
//
// `use_program_logger` switches this on for the whole process; the program's logging
// configuration calls it. Idempotent; any thread may call.
#pragma once

namespace quarn::log {

void use_program_logger();

}  // namespace quarn::log
