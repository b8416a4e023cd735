// The downloads of HTTP vehicles through the engine's HTTP request helper.
#pragma once

#include "engine/component/resource/vehicle.h"

namespace bk::component::resource {

// One GET, bounded by the request's time-out and body limit.
awaitable<Result<HttpResponse>> EngineHttpFetch(HttpRequest req);
// Makes EngineHttpFetch the fetch of every HTTP vehicle.
void InstallEngineHttpFetch();

}  // namespace bk::component::resource
