// Opening the store for one operation of the update engine.
#include <stdexcept>

#include "updater/Updater.h"
#include "updater/UpdaterDisplayInterface.h"
#include "updater/store/UpdaterStore.h"
#include "updater/StoreProblem.h"
#include "updater/store/path.h"

// Prints the store directory's problem only when path_DirectoryProblem names one, but always
// prints the hint to choose another directory with -i.
void _explain_store_directory(UpdaterDisplayInterface& display, const std::string& storeDirectory) {
  const std::string problem = path_DirectoryProblem(storeDirectory);
  if (!problem.empty()) display.message(UpdaterDisplayInterface::ERROR, "The reason: %s.", problem.c_str());
  display.message(UpdaterDisplayInterface::ERROR, "Choose another store directory with -i <directory>.");
}

std::unique_ptr<UpdaterStore> _createUpdaterStore(UpdaterDisplayInterface& display, const char* storeDirectory,
                                                  const char* caller) {
  // UpdaterStore's constructor reports a failure by std::runtime_error. It ends here: the message
  // names the caller, and the null pointer tells the caller to stop.
  try {
    return std::make_unique<UpdaterStore>(storeDirectory);
  } catch (const std::runtime_error& e) {
    display.message(UpdaterDisplayInterface::ERROR, "Failed to Create UpdaterStore in: %s - Exception: %s", caller,
                    e.what());
    _explain_store_directory(display, storeDirectory);
    return nullptr;
  }
}
