// The managed state handed to commands by type.
#pragma once

#include <memory>

#include "base/runtime.hpp"

namespace thumbnail_generator {
class ThumbnailService;
}

struct AppState {
  // The one thumbnail service, behind a read-write lock that commands only
  // ever read-lock; made by the start-up initialisation.
  std::shared_ptr<platform::rt::RwLock<std::shared_ptr<thumbnail_generator::ThumbnailService>>> thumbnail_service;
};
