// Event commands: the load run of job-status events.
#include "main/commands.hpp"
#include "main/job_events.hpp"

namespace commands {

Reply fire_lot_of_events() {
  start_job_status_load_run();
  return Json(nullptr);
}

}  // namespace commands
